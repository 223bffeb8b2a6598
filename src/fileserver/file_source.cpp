/*
 * Opens a file, reads it in pieces as raw bytes and tells its size, with the path named in its
 * failure texts. Reading advances one stream, while size asks the file system by path and so
 * leaves the read position alone.
 */
#include "fileserver/file_source.h"

#include <system_error>

#include "platform/error_text.h"
#include "platform/paths.h"

namespace zel::fileserver {

std::expected<std::unique_ptr<FileSource>, Error> FileSource::open(
    const std::filesystem::path& path) {
  auto failure = [&](const std::string& why) {
    return fail("open " + platform::utf8Text(path) + ": " + why);
  };
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec) {
    return failure(platform::errorCodeText(ec));
  }
  // Checked explicitly because on some systems a directory opens as a stream and fails only when
  // read.
  if (std::filesystem::is_directory(status)) {
    return failure("is a directory");
  }
  std::unique_ptr<FileSource> source(new FileSource(path));
  // Binary mode keeps Windows from translating line endings, which would change the bytes.
  source->file_.open(path, std::ios::binary);
  if (!source->file_.is_open()) {
    return failure("cannot open the file for reading");
  }
  return source;
}

std::expected<std::size_t, Error> FileSource::read(std::span<char> buffer) {
  file_.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  auto n = static_cast<std::size_t>(file_.gcount());
  if (file_.bad()) {
    return fail("read " + platform::utf8Text(path_) + ": input/output error");
  }
  // A 1000-byte file read with a 512-byte buffer gives 512, then 488, then end-of-file here.
  if (n == 0) {
    if (file_.eof()) {
      return std::unexpected(Error::endOfFile());
    }
    return fail("read " + platform::utf8Text(path_) + ": read failed");
  }
  // A short read at the end sets eofbit and failbit; the next read reports the end.
  return n;
}

std::expected<std::int64_t, Error> FileSource::size() {
  std::error_code ec;
  auto size = std::filesystem::file_size(path_, ec);
  if (ec) {
    return fail("size of " + platform::utf8Text(path_) + ": " + platform::errorCodeText(ec));
  }
  return static_cast<std::int64_t>(size);
}

}  // namespace zel::fileserver
