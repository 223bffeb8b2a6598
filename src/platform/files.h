// Files that must outlive the run: the user's data folder, a write that is on the disk when it
// returns, and a new file of the caller's own; and what the computer runs, to be written there.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace zel::platform {

// The user's data folder, where a program keeps what must outlive its runs: $XDG_DATA_HOME, else
// ~/.local/share (Linux and other POSIX systems); ~/Library/Application Support (macOS);
// %LOCALAPPDATA% (Windows). Empty when the system does not say where it is.
std::filesystem::path userDataDir();

// Makes `text` the whole content of the file at `path` (its folder must exist), written and
// flushed to the disk before it returns: a crash or a power cut afterwards finds either the old
// file or the new one whole. Fails with the system's reason, naming the file.
[[nodiscard]] Result writeFileDurably(const std::filesystem::path& path, std::string_view text);

// A file of this caller's own: made at `path` only when nothing is there yet, so that two
// programs that pick the same name never share one file (the second fails, and the path then
// exists). Each write goes straight to the system, unbuffered, so that what was written is in
// the file even when the program is killed; others may read the file meanwhile. The file is
// closed when the Writer is destroyed. Fails with the system's reason, naming the file.
[[nodiscard]] std::expected<std::unique_ptr<Writer>, Error> createNewFile(
    const std::filesystem::path& path);

// What this computer runs, for a support transcript: the system's name, release and machine
// ("Linux 6.1.0-18-amd64 x86_64", "Windows 10.0.19045 x64", with " under Wine 8.0" where Wine
// stands in for Windows).
std::string systemDescription();

}  // namespace zel::platform
