// A flashing attempt's surroundings for tests: the driver's -bl and -board storage, a host with
// two network addresses (10.0.0.5 and 172.16.0.3), captured progress lines, recorded pauses and
// where they fell, and a scripted board.
#pragma once

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/output.h"
#include "flashing/context.h"
#include "flashing/flash.h"
#include "flashing/flash_record.h"
#include "flashing/scripted_expecter.h"
#include "support/fake_platform.h"
#include "support/lines.h"

namespace zel::test {

inline const std::string kBootloaderName = "u-boot-kestrel-lede.bin";
inline const std::string kSysupgradeName =
    "ledezel-17.11-r6773+1-8dd3a6e-ar71xx-generic-kestrel-zel-squashfs-sysupgrade.bin";
inline constexpr std::int64_t kBootloaderSize = 196608;
inline constexpr std::int64_t kSysupgradeSize = 6946820;
inline constexpr std::uint32_t kBootloaderCrc = 0x1a2b3c4d;
inline constexpr std::uint32_t kSysupgradeCrc = 0x5e6f7a8b;

// The product's pace with its pauses skipped: time-outs as the product's, no time lost.
inline const platform::Pace kNoPauses(1, [](std::chrono::nanoseconds) {});

class FlashFixture : public ::testing::Test {
 protected:
  FlashFixture() {
    interfaces.entries = {
        {{"lo", true, true}, {address("127.0.0.1/8")}},
        {{"eth0", true, false}, {address("10.0.0.5/24")}},
        {{"wlan0", true, false}, {address("172.16.0.3/16"), address("fe80::1/64")}},
    };
  }

  flashing::FlashSettings ctx() {
    return {bl,
            "10.0.0.5",
            "10.0.0.24",
            {kBootloaderName, kBootloaderSize, kBootloaderCrc},
            {kSysupgradeName, kSysupgradeSize, kSysupgradeCrc},
            boardName};
  }

  // The progress lines printed so far.
  std::vector<std::string> lines() const { return linesOf(printedText.str()); }

  bool bl = false;
  std::string boardName = "Zel";
  flashing::FlashRecord record;  // the run's, for the attempts the test makes
  std::ostringstream printedText;
  Output out{printedText};
  FakeInterfaces interfaces;
  ScriptedExpecter exp;
  std::vector<std::chrono::nanoseconds> pauses;
  // Where each pause fell: how many batches had run and how many lines had been printed.
  std::vector<std::size_t> pausedAfterBatches;
  std::vector<std::size_t> pausedAfterLines;
  // The product's pace, with every pause recorded instead of slept.
  flashing::Host host{out, interfaces, platform::Pace(1, [this](std::chrono::nanoseconds d) {
                        pauses.push_back(d);
                        pausedAfterBatches.push_back(exp.batches().size());
                        pausedAfterLines.push_back(lines().size());
                      })};
};

}  // namespace zel::test
