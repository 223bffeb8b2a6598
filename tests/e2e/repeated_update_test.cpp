// Whole updates one after another in one process: each gives back every thread and descriptor it
// took. (bench/soak runs many more and reports the memory as well.)
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "e2e/update_fixture.h"
#include "e2e/update_harness.h"
#include "support/process_census.h"

namespace zel::e2e {
namespace {

TEST(RepeatedUpdates, EachGivesBackItsThreadsAndDescriptors) {
  if (!haveAvrdude()) {
    GTEST_SKIP() << "avrdude is not installed";
  }
  if (const std::string_view why = test::threadsUncounted(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const int threadsBefore = test::threadCount();
  // The first update may open what stays open for good (the log file): its descriptors are the
  // ones the later updates must come back to.
  int descriptorsAfterFirst = -1;
  for (int i = 1; i <= 3; ++i) {
    {
      Update update;  // the old bootloader replaced, then the system image: every stage runs
      ASSERT_EQ(update.run({}), 0)
          << "update " << i << "\n"
          << update.terminal.screen.text() << update.terminal.errors.text();
    }
    EXPECT_EQ(test::threadCount(), threadsBefore) << "after update " << i;
    const int descriptors = test::openDescriptorCount();
    if (i == 1) {
      descriptorsAfterFirst = descriptors;
    } else {
      EXPECT_EQ(descriptors, descriptorsAfterFirst) << "after update " << i;
    }
  }
}

}  // namespace
}  // namespace zel::e2e
