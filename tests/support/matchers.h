// Matchers shared by the tests of several modules.
#pragma once

#include <string>

#include <gmock/gmock.h>
#include <re2/re2.h>

namespace zel::test {

// The whole text matches the RE2 expression `pattern`. GoogleTest's MatchesRegex takes the
// system's regular expressions, and on Windows only a simple subset of them ("[0-9]{4}" is a
// syntax error there); RE2 is the same everywhere.
MATCHER_P(FullyMatches, pattern,
          "fully matches " + ::testing::PrintToString(std::string(pattern))) {
  return RE2::FullMatch(arg, RE2(pattern));
}

}  // namespace zel::test
