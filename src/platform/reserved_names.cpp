// The file names Windows reads as something other than a file: its device names, streams,
// drive letters and the names it silently changes.
#include <algorithm>
#include <array>
#include <string>

#include "platform/paths.h"

namespace zel::platform {
namespace {

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Devices exist under these names in every directory, with any extension ("nul.txt") and with
// blanks before it ("CON .txt").
bool isDeviceName(std::string_view part) {
  std::string_view stem = part.substr(0, part.find('.'));
  while (!stem.empty() && stem.back() == ' ') {
    stem.remove_suffix(1);
  }
  std::string name;
  std::transform(stem.begin(), stem.end(), std::back_inserter(name), upper);
  static constexpr std::array<std::string_view, 7> kNames = {"CON",    "PRN",     "AUX",   "NUL",
                                                             "CONIN$", "CONOUT$", "CLOCK$"};
  if (std::find(kNames.begin(), kNames.end(), name) != kNames.end()) {
    return true;
  }
  if (name.size() < 4 || !(name.starts_with("COM") || name.starts_with("LPT"))) {
    return false;
  }
  std::string_view number = std::string_view(name).substr(3);
  // A digit, or one of the superscripts one, two and three (U+00B9, U+00B2, U+00B3) in UTF-8.
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
         number == "\xC2\xB2" || number == "\xC2\xB3";
}

bool forbiddenCharacter(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || std::string_view(R"(<>:"\|?*)").find(c) != std::string_view::npos;
}

}  // namespace

bool isWindowsReservedPath(std::string_view name) {
  if (name.starts_with('/')) {
    return true;
  }
  if (std::any_of(name.begin(), name.end(), forbiddenCharacter)) {
    return true;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t end = name.find('/', start);
    std::string_view part = name.substr(start, end == std::string_view::npos ? end : end - start);
    // "." and ".." are the caller's to resolve; any other part that ends in a dot or a blank
    // would lose them on the way to the file system.
    if (part != "." && part != ".." && !part.empty() &&
        (part.back() == '.' || part.back() == ' ')) {
      return true;
    }
    if (isDeviceName(part)) {
      return true;
    }
    if (end == std::string_view::npos) {
      return false;
    }
    start = end + 1;
  }
}

}  // namespace zel::platform
