// FileSource: a file of the image directory opened for reading, as the byte source of a read
// transfer. HeldSource: bytes held in memory (an image as the file checks read it), as one.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fileserver/transfer.h"
#include "platform/folder_file.h"

namespace zel::fileserver {

class FileSource final : public Source {
 public:
  // Opens `path`, a regular file inside `folder` (platform/folder_file.h). `name` is the name the
  // client asked for, by which read failures name the file.
  [[nodiscard]] static std::expected<std::unique_ptr<FileSource>, platform::OpenFailure> open(
      const std::filesystem::path& folder, const std::filesystem::path& path, std::string name);

  [[nodiscard]] std::expected<std::size_t, Error> read(std::span<char> buffer) override;
  // The file's length, taken from the open file, so the read position does not move.
  [[nodiscard]] std::expected<std::int64_t, Error> size() override;

 private:
  FileSource(std::unique_ptr<platform::FolderFile> file, std::string name)
      : file_(std::move(file)), name_(std::move(name)) {}

  std::unique_ptr<platform::FolderFile> file_;
  std::string name_;
};

// Bytes held in memory for a file of the image directory: shared, never changed.
using HeldBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

class HeldSource final : public Source {
 public:
  explicit HeldSource(HeldBytes bytes) : bytes_(std::move(bytes)) {}

  [[nodiscard]] std::expected<std::size_t, Error> read(std::span<char> buffer) override;
  [[nodiscard]] std::expected<std::int64_t, Error> size() override;

 private:
  HeldBytes bytes_;
  std::size_t position_ = 0;
};

}  // namespace zel::fileserver
