// Files that must outlive the run: the user's data folder, and a write that is on the disk when
// it returns.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace zel::platform {

// The user's data folder, where a program keeps what must outlive its runs: $XDG_DATA_HOME, else
// ~/.local/share (Linux and other POSIX systems); ~/Library/Application Support (macOS);
// %LOCALAPPDATA% (Windows). Empty when the system does not say where it is.
std::filesystem::path userDataDir();

// Makes `text` the whole content of the file at `path` (its folder must exist), written and
// flushed to the disk before it returns: a crash or a power cut afterwards finds either the old
// file or the new one whole. Fails with the system's reason, naming the file.
[[nodiscard]] Result writeFileDurably(const std::filesystem::path& path, std::string_view text);

}  // namespace zel::platform
