/*
 * Quotes bytes for log lines and fills match groups into a text to be sent. The list form of quote
 * uses the single form for its items. expandSendText makes two passes for each group, a swap and
 * then a replaceAll.
 */
#include "expect/text.h"

#include <cstddef>

#include <fmt/format.h>

namespace zel::expect {

std::string quote(std::string_view text) {
  std::string q = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        q += "\\\"";
        break;
      case '\\':
        q += "\\\\";
        break;
      case '\n':
        q += "\\n";
        break;
      case '\r':
        q += "\\r";
        break;
      case '\t':
        q += "\\t";
        break;
      default: {
        // Where char is signed, byte 0xe9 would be negative and would not come out as \xe9.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e) {
          q += fmt::format("\\x{:02x}", byte);
        } else {
          q += c;
        }
      }
    }
  }
  q += '"';
  return q;
}

std::string quote(const std::vector<std::string>& items) {
  std::string q = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      q += ' ';
    }
    q += quote(items[i]);
  }
  q += ']';
  return q;
}

namespace {

// Every `from` replaced by `to`, left to right, without rescanning what was put in.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string result;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string_view::npos;
       pos = hit + from.size()) {
    result.append(text.substr(pos, hit - pos));
    result.append(to);
  }
  result.append(text.substr(pos));
  return result;
}

}  // namespace

std::string expandSendText(std::string text, const std::vector<std::string>& match) {
  // With group 1 equal to X, the text "\1 \\1" is swapped to "\\1 \1" and then becomes "X \1".
  for (std::size_t k = 1; k < match.size(); ++k) {
    const std::string single = fmt::format("\\{}", k);     // \k
    const std::string doubled = fmt::format("\\\\{}", k);  // \\k
    std::string swapped;
    for (std::size_t i = 0; i < text.size();) {
      std::string_view rest = std::string_view(text).substr(i);
      // The doubled form has to be taken whole: stepping past its first backslash would leave \k
      // to be read as a group reference.
      if (rest.starts_with(doubled)) {
        swapped += single;
        i += doubled.size();
      } else if (rest.starts_with(single)) {
        swapped += doubled;
        i += single.size();
      } else {
        swapped += text[i];
        ++i;
      }
    }
    text = replaceAll(swapped, doubled, match[k]);
  }
  return text;
}

}  // namespace zel::expect
