// The flashing tests' shared pieces on the scripted expect session (flashing/scripted_expecter.h):
// the tables an attempt must run, as flashing/batches.h builds them for the fixture's board, and
// FlashTest, which checks the batches an attempt ran.
#pragma once

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "flashing/batches.h"
#include "flashing/board_replies.h"
#include "flashing/flash.h"
#include "flashing/flash_fixture.h"
#include "flashing/installed_bootloader.h"
#include "support/lines.h"

namespace zel::flashing {
namespace {  // each test file its own, as if written there

using namespace std::chrono_literals;
using test::kBootloaderCrc;
using test::kBootloaderName;
using test::kBootloaderSize;
using test::kSystemImageCrc;
using test::kSystemImageName;
using test::kSystemImageSize;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
namespace replies = test::replies;

inline constexpr auto S = Step::Kind::send;
inline constexpr auto E = Step::Kind::expect;

// The tables the attempt must run, as flashing/batches.h builds them for this board;
// board_dialogue_page_test.cpp holds them to docs/board-dialogue.md.
inline const ImageFile kBootloaderImage{kBootloaderName, kBootloaderSize, kBootloaderCrc};
inline const ImageFile kSystemImage{kSystemImageName, kSystemImageSize, kSystemImageCrc};

inline std::vector<Step> addressSteps(const std::string& server, const std::string& ip,
                                      const std::string& prompt) {
  return addressBatch(server, ip, prompt).steps;
}
inline const std::vector<Step> kRebootSteps = rebootBatch().steps;
inline const std::vector<Step> kAutobootSteps = autobootBatch().steps;
inline std::vector<Step> promptSteps(const std::string& stop) {
  return promptCheckBatch(stop).steps;
}
inline std::vector<Step> systemImageSteps(const std::string& board) {
  return systemImageBatch(kBoardFlash, board, kSystemImage).steps;
}
inline const std::vector<Step> kSystemImageCheckSteps =
    systemImageCheckBatch(kBoardFlash, kSystemImage).steps;
inline const std::vector<Step> kBootSystemSteps = bootSystemBatch().steps;
inline std::vector<Step> bootloaderWriteSteps(const std::string& prompt) {
  return bootloaderWriteBatch(kBoardFlash, prompt, kBootloaderImage).steps;
}
inline const std::vector<Step> kBootloaderCheckSteps =
    bootloaderCheckBatch(kBoardFlash, "kestrel>", kBootloaderImage).steps;
inline const std::vector<Step> kEnvironmentEraseSteps = environmentEraseBatch(kBoardFlash).steps;
inline const std::vector<Step> kInstalledCountdownSteps = installedCountdownBatch().steps;
inline std::vector<Step> installedSteps(const std::string& board,
                                        const std::string& stop = "hover") {
  return installedBootloaderBatch(kBoardFlash, stop, board).steps;
}

// The kinds and texts of `steps`, without their other answers.
inline std::vector<std::pair<Step::Kind, std::string>> texts(const std::vector<Step>& steps) {
  std::vector<std::pair<Step::Kind, std::string>> all;
  for (const Step& step : steps) {
    all.emplace_back(step.kind, step.text);
  }
  return all;
}

// One expected batch: its steps and its time-out.
struct Expected {
  std::vector<Step> steps;
  std::chrono::seconds timeout;
};

// What the board says, batch by batch, from parts of one or more batches each.
inline std::vector<std::string> script(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

class FlashTest : public test::FlashFixture {
 protected:
  void expectBatches(const std::vector<Expected>& expected) {
    const auto& batches = exp.batches();
    ASSERT_EQ(batches.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(texts(batches[i].steps), texts(expected[i].steps)) << "batch " << i;
      EXPECT_EQ(batches[i].timeout, expected[i].timeout) << "batch " << i;
    }
  }

  // Scripts a whole update of a board with an old bootloader (prompt "ab12") at its Linux shell.
  void scriptOldBootloaderUpdate() {
    exp.then(replies::linuxShell());
    exp.then(replies::oldBanner());
    exp.then(replies::prompt("ab12"));
    exp.then(replies::addressesSet("10.0.0.5", "10.0.0.24", "ab12"));
    exp.then(replies::bootloaderWritten("ab12", kBootloaderName, kBootloaderSize, kBootloaderCrc));
    exp.then(replies::installedBanner());
    exp.then(replies::installedBoardNameSaved("Zel"));
    exp.then(replies::addressesSet("10.0.0.5", "10.0.0.24", "kestrel"));
    exp.then(replies::systemWritten("Zel", kSystemImageName, kSystemImageSize, kSystemImageCrc));
  }

  // Scripts a board with the installed bootloader at its Linux shell, up to the system image.
  void scriptInstalledUpToSystemImage() {
    exp.then(replies::linuxShell());
    exp.then(replies::installedBanner());
    exp.then(replies::prompt("kestrel"));
    exp.then(replies::addressesSet("10.0.0.5", "10.0.0.24", "kestrel"));
  }
};

}  // namespace
}  // namespace zel::flashing
