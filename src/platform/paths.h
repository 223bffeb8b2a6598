// Where the program lies.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zel::platform {

// The directory that holds the running executable; the current directory ("") when the
// executable's path cannot be learned.
std::filesystem::path executableDir();

// A path from our UTF-8 text, and a path's UTF-8 text. Build paths from text only this way where
// the text may hold more than ASCII: on Windows, std::filesystem::path(std::string) reads the
// bytes in the C library's locale with some compilers (mingw-w64's libstdc++), not as UTF-8.
inline std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
inline std::string utf8Text(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Whether `name`, a file name a TFTP client asked for (with "/" between its parts), is one that
// Windows would not take as a plain file below the served directory, so it must be refused like
// a missing file: a backslash or a colon anywhere (another separator, a drive letter, a
// "name:stream"), a leading "/", characters Windows forbids in names, a part that ends in a dot
// or a blank, or a part that names a device (CON, PRN, AUX, NUL, COM0-9, LPT0-9, with or
// without an extension, in any case). Defined on every system, so the rule is the same
// everywhere.
bool isWindowsReservedPath(std::string_view name);

}  // namespace zel::platform
