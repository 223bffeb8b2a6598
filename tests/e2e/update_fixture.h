// The fixture of tests that run whole updates: one Update on the simulated board, skipped where
// the system has no avrdude.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/update_harness.h"

namespace zel::e2e {

// Whether the system's avrdude, which every whole update runs, is there.
inline bool haveAvrdude() {
  return fs::exists("/usr/bin/avrdude") && fs::exists("/etc/avrdude.conf");
}

// A test of whole updates: one Update, skipped without avrdude, and what it printed.
class UpdateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveAvrdude()) {
      GTEST_SKIP() << "avrdude is not installed";
    }
  }

  // Standard output's lines so far.
  std::vector<std::string> lines() const { return update.terminal.screen.lines(); }
  // Both streams, for a failure's message.
  std::string screen() const {
    return update.terminal.screen.text() + update.terminal.errors.text();
  }

  Update update;
};

}  // namespace zel::e2e
