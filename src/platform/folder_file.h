// Files a server hands out from one folder: opened first, then checked, so that nothing can be
// swapped in between the check and the read.
//
// openInFolder() opens the file for reading without blocking (a FIFO or a device could otherwise
// hold the open forever) and then checks the open file itself: it must be a regular file, and
// its real path, with every link resolved, must lie inside the folder's own real path (the folder
// may itself be a link). A link whose target lies inside the folder is served; one that leads
// out is refused like a file that may not be read. On Windows the final path of the open handle
// is checked, which covers symbolic links and junctions alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>

#include "base/error.h"

namespace zel::platform {

// Why a file was not opened.
enum class OpenRefusal {
  notFound,      // no such file
  notAllowed,    // not a regular file, outside the folder, or no right to read it
  notAvailable,  // a passing shortage of the system's (descriptors, memory): ask again later
};

struct OpenFailure {
  OpenRefusal refusal;
  Error error;  // "open <path>: <reason>", the path as given
};

// A regular file open for reading. Its failures carry the system's reason alone ("Input/output
// error"): the caller names the file as it sees fit.
class FolderFile {
 public:
  virtual ~FolderFile() = default;
  // Reads up to buffer.size() bytes; 0 at the end of the file.
  [[nodiscard]] virtual std::expected<std::size_t, Error> read(std::span<char> buffer) = 0;
  // The file's length, from the open file, without moving the read position.
  [[nodiscard]] virtual std::expected<std::int64_t, Error> size() = 0;
};

// Opens `path` if it is a regular file whose real path lies inside `folder`'s.
[[nodiscard]] std::expected<std::unique_ptr<FolderFile>, OpenFailure> openInFolder(
    const std::filesystem::path& folder, const std::filesystem::path& path);

}  // namespace zel::platform
