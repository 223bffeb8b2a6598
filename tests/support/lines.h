// The lines of printed text, as a test compares them.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace zel::test {

// The lines of `text`, each without its line feed; a last line without one counts too.
inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    all.push_back(line);
  }
  return all;
}

}  // namespace zel::test
