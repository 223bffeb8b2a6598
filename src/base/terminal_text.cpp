#include "base/terminal_text.h"

#include <cstdint>

#include <fmt/format.h>

namespace zel {
namespace {

// The length of the UTF-8 character at the start of `text` and its code point; 0 when the bytes
// there are no well-formed character.
std::size_t decodeUtf8(std::string_view text, char32_t& point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t min = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, point = lead & 0x1f, min = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, point = lead & 0x0f, min = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, point = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) {
      return 0;
    }
    point = (point << 6) | (byte(i) & 0x3f);
  }
  if (point < min || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
    return 0;
  }
  return length;
}

bool movesTheTerminal(char32_t point) {
  return (point >= 0x80 && point <= 0x9f) || (point >= 0x202a && point <= 0x202e) ||
         (point >= 0x2066 && point <= 0x2069);
}

}  // namespace

std::string shownOnTerminal(std::string_view text, Shown as) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (as == Shown::lines && (c == '\t' || c == '\n')) {
        shown += static_cast<char>(c);
      } else if (as == Shown::lines && c == '\r' && text.substr(i).starts_with("\r\n")) {
        // The line ends with its line feed, next.
      } else if (c < 0x20 || c == 0x7f) {
        shown += fmt::format("\\x{:02x}", c);
      } else {
        shown += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    char32_t point = 0;
    if (std::size_t length = decodeUtf8(text.substr(i), point)) {
      if (movesTheTerminal(point)) {
        shown += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(point));
      } else {
        shown += text.substr(i, length);
      }
      i += length;
      continue;
    }
    // A byte of no character: in a terminal that takes bytes as Latin-1, 0x80 to 0x9f are
    // controls.
    if (c <= 0x9f) {
      shown += fmt::format("\\x{:02x}", c);
    } else {
      shown += static_cast<char>(c);
    }
    ++i;
  }
  return shown;
}

}  // namespace zel
