/*
 * Has four threads print through one Output, then reads the stream back line by line to find any
 * line that was cut or mixed.
 */
#include "base/output.h"

#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/jthread.h"

namespace zel {
namespace {

// Lines written from many threads at once come out whole.
TEST(OutputTest, LinesFromThreadsAreNeverCut) {
  std::ostringstream stream;
  Output out(stream);
  {
    // The scope's end joins the writers, so the stream is read only after the last print.
    std::vector<zel::JThread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&out, t] {
        for (int i = 0; i < 200; ++i) {
          out.print("thread {} line {} {}\n", t, i, std::string(50, 'x'));
        }
      });
    }
  }
  std::istringstream lines(stream.str());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_EQ(line.substr(line.size() - 50), std::string(50, 'x')) << line;
  }
  // 4 threads with 200 lines each.
  EXPECT_EQ(count, 800);
}

}  // namespace
}  // namespace zel
