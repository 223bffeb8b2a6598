// FileSource: a file opened for reading, as the byte source of a read transfer.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>

#include "fileserver/transfer.h"

namespace zel::fileserver {

class FileSource final : public Source {
 public:
  // Opens `path`; fails with "open <path>: <reason>", a directory included.
  [[nodiscard]] static std::expected<std::unique_ptr<FileSource>, Error> open(
      const std::filesystem::path& path);

  [[nodiscard]] std::expected<std::size_t, Error> read(std::span<char> buffer) override;
  // The file's length, taken from the file system, so the read position does not move.
  [[nodiscard]] std::expected<std::int64_t, Error> size() override;

 private:
  explicit FileSource(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
  std::ifstream file_;
};

}  // namespace zel::fileserver
