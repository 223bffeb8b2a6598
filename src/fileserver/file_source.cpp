#include "fileserver/file_source.h"

namespace zel::fileserver {

std::expected<std::unique_ptr<FileSource>, platform::OpenFailure> FileSource::open(
    const std::filesystem::path& folder, const std::filesystem::path& path, std::string name) {
  auto file = platform::openInFolder(folder, path);
  if (!file) {
    return std::unexpected(std::move(file.error()));
  }
  return std::unique_ptr<FileSource>(new FileSource(std::move(*file), std::move(name)));
}

std::expected<std::size_t, Error> FileSource::read(std::span<char> buffer) {
  auto n = file_->read(buffer);
  if (!n) {
    return fail("read " + name_ + ": " + n.error().text());
  }
  if (*n == 0 && !buffer.empty()) {
    return std::unexpected(Error::endOfFile());
  }
  return *n;
}

std::expected<std::int64_t, Error> FileSource::size() {
  auto size = file_->size();
  if (!size) {
    return fail("size of " + name_ + ": " + size.error().text());
  }
  return *size;
}

}  // namespace zel::fileserver
