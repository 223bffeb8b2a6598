/*
 * Two byte sources that share one read contract: a read returns how many bytes it delivered, and
 * once nothing is left a non-empty buffer gets the end-of-file error rather than a count of 0. One
 * reads from an open file and puts the requested name into its failure texts; the other copies out
 * of shared memory and keeps its own position.
 */
#include "fileserver/file_source.h"

#include <algorithm>
#include <cstring>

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

std::expected<std::size_t, Error> HeldSource::read(std::span<char> buffer) {
  const std::size_t left = bytes_->size() - position_;
  if (left == 0 && !buffer.empty()) {
    return std::unexpected(Error::endOfFile());
  }
  // The last piece may be short: 1000 held bytes read through a 512-byte buffer give 512, then
  // 488, then end of file.
  const std::size_t n = std::min(left, buffer.size());
  std::memcpy(buffer.data(), bytes_->data() + position_, n);
  position_ += n;
  return n;
}

std::expected<std::int64_t, Error> HeldSource::size() {
  return static_cast<std::int64_t>(bytes_->size());
}

}  // namespace zel::fileserver
