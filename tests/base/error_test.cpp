/*
 * Pins down what an Error says and what it keeps, both after context is wrapped round it and when
 * it is built from a timeout.
 */
#include "base/error.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace zel {
namespace {

TEST(ErrorTest, WrappingKeepsKindAndPutsContextInFront) {
  Error inner = Error::status(2, "Tag: 7 unknown, err: x");
  // The inner wrap() runs first, so the outermost context ends up leftmost.
  Error outer = wrap("1200bps Touch", wrap("Open port COM7", inner));
  EXPECT_EQ(outer.text(), "1200bps Touch: Open port COM7: Tag: 7 unknown, err: x");
  EXPECT_EQ(outer.kind(), Error::Kind::status);
  EXPECT_EQ(outer.code(), 2u);
}

TEST(ErrorTest, TimeoutTextDropsTheFraction) {
  struct {
    std::chrono::nanoseconds after;
    const char* text;
  } cases[] = {
      {20s, "expect: timer expired after 20 seconds"},
      {2500ms, "expect: timer expired after 2 seconds"},
      {0s, "expect: timer expired after 0 seconds"},
      {999ms, "expect: timer expired after 0 seconds"},
  };
  for (const auto& c : cases) {
    Error e = Error::timeout(c.after);
    EXPECT_EQ(e.text(), c.text);
    EXPECT_TRUE(e.isTimeout());
    // Only the text drops the fraction: 2500ms reads as 2 seconds, yet duration() still equals
    // 2500ms.
    EXPECT_EQ(e.duration(), c.after);
  }
}

}  // namespace
}  // namespace zel
