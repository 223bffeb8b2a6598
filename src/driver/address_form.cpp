/*
 * Checks that a text is four decimal numbers from 0 to 255 joined by dots, and returns the first
 * problem found as words for a message, or nullopt when there is none. The order matters: the
 * earlier checks leave std::stoi only one to three digits to convert.
 */
#include "driver/address_form.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace zel::driver {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::optional<std::string> addressProblem(std::string_view text) {
  if (text.empty()) {
    return "it is empty";
  }
  for (char c : text) {
    if (isDigit(c) || c == '.') {
      continue;
    }
    if (c > ' ' && c < '\x7f') {
      return fmt::format("\"{}\" is neither a digit nor a dot", c);
    }
    return fmt::format("it holds the character 0x{:02x}, neither a digit nor a dot",
                       static_cast<unsigned char>(c));
  }
  std::vector<std::string_view> numbers;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    // At the last number dot is npos, and substr cuts the huge count at the text's end. "1.2."
    // gives "1", "2" and an empty number.
    numbers.push_back(text.substr(start, dot - start));
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  if (std::ranges::any_of(numbers, [](std::string_view n) { return n.empty(); })) {
    return std::string("a number is missing between its dots");
  }
  if (numbers.size() != 4) {
    return fmt::format("it has {} numbers, not 4", numbers.size());
  }
  for (std::string_view n : numbers) {
    // A lone "0" passes; "010" does not.
    if (n.size() > 1 && n.front() == '0') {
      return fmt::format("\"{}\" has a leading zero", n);
    }
    // At most three digits fit 255; longer ones are refused before they are converted.
    if (n.size() > 3 || std::stoi(std::string(n)) > 255) {
      return fmt::format("\"{}\" is more than 255", n);
    }
  }
  return std::nullopt;
}

}  // namespace zel::driver
