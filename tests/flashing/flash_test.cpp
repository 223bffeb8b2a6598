#include "flashing/flash.h"

#include <algorithm>
#include <initializer_list>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "flashing/batches.h"
#include "flashing/board_replies.h"
#include "flashing/flash_fixture.h"
#include "flashing/installed_bootloader.h"
#include "support/lines.h"

namespace zel::flashing {
namespace {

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

constexpr auto S = Step::Kind::send;
constexpr auto E = Step::Kind::expect;

// The tables the attempt must run, as flashing/batches.h builds them for this board;
// board_dialogue_page_test.cpp holds them to docs/board-dialogue.md.
const ImageFile kBootloaderImage{kBootloaderName, kBootloaderSize, kBootloaderCrc};
const ImageFile kSystemImage{kSystemImageName, kSystemImageSize, kSystemImageCrc};

std::vector<Step> addressSteps(const std::string& server, const std::string& ip,
                               const std::string& prompt) {
  return addressBatch(server, ip, prompt).steps;
}
const std::vector<Step> kRebootSteps = rebootBatch().steps;
const std::vector<Step> kAutobootSteps = autobootBatch().steps;
std::vector<Step> promptSteps(const std::string& stop) {
  return promptCheckBatch(stop).steps;
}
std::vector<Step> systemImageSteps(const std::string& board) {
  return systemImageBatch(kBoardFlash, board, kSystemImage).steps;
}
const std::vector<Step> kSystemImageCheckSteps =
    systemImageCheckBatch(kBoardFlash, kSystemImage).steps;
const std::vector<Step> kBootSystemSteps = bootSystemBatch().steps;
std::vector<Step> bootloaderWriteSteps(const std::string& prompt) {
  return bootloaderWriteBatch(kBoardFlash, prompt, kBootloaderImage).steps;
}
const std::vector<Step> kBootloaderCheckSteps =
    bootloaderCheckBatch(kBoardFlash, "kestrel>", kBootloaderImage).steps;
const std::vector<Step> kEnvironmentEraseSteps = environmentEraseBatch(kBoardFlash).steps;
const std::vector<Step> kInstalledCountdownSteps = installedCountdownBatch().steps;
std::vector<Step> installedSteps(const std::string& board, const std::string& stop = "hover") {
  return installedBootloaderBatch(kBoardFlash, stop, board).steps;
}

// The kinds and texts of `steps`, without their other answers.
std::vector<std::pair<Step::Kind, std::string>> texts(const std::vector<Step>& steps) {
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
std::vector<std::string> script(std::initializer_list<std::vector<std::string>> parts) {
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

  // Scripts a board with the installed bootloader at its Linux shell, up to the system image.
  void scriptInstalledUpToSystemImage() {
    exp.then(replies::linuxShell());
    exp.then(replies::installedBanner());
    exp.then(replies::prompt("kestrel"));
    exp.then(replies::addressesSet("10.0.0.5", "10.0.0.24", "kestrel"));
  }
};

TEST_F(FlashTest, InstalledBootloaderAtLinuxShellWritesOnlyTheSystemImage) {
  scriptInstalledUpToSystemImage();
  exp.then(replies::systemWritten("Zel", kSystemImageName, kSystemImageSize, kSystemImageCrc));

  const FlashResult result = flash(exp, settings(), host, record);

  EXPECT_TRUE(result.ok()) << result.err->text();
  EXPECT_THAT(result.output, ::testing::HasSubstr("Transferring control to Linux"));
  EXPECT_THAT(result.output, ::testing::StartsWith("reset\r\n"));
  EXPECT_EQ(record.state(Region::bootloader), RegionState::asFound);
  EXPECT_EQ(record.state(Region::systemImage), RegionState::whole);
  EXPECT_THAT(lines(),
              ElementsAre("Rebooting the board", "Using stop command: hover", "Got shell: kestrel",
                          "Setting up IP addresses", "Flashing sysupgrade image"));
  EXPECT_THAT(pauses, ElementsAre(1s, 2s));
  // 1 s after the prompt check; 2 s after "Flashing sysupgrade image", before its batch.
  EXPECT_THAT(pausedAfterBatches, ElementsAre(3u, 4u));
  EXPECT_THAT(pausedAfterLines, ElementsAre(3u, 5u));
  expectBatches({{kRebootSteps, 5s},
                 {kAutobootSteps, 20s},
                 {promptSteps("hover"), 5s},
                 {addressSteps("10.0.0.5", "10.0.0.24", "kestrel>"), 10s},
                 {systemImageSteps("Zel"), 90s},
                 {kSystemImageCheckSteps, 90s},
                 {kBootSystemSteps, 90s}});
}

// The board name is saved again where the record shows the environment erased (here by an
// earlier run's note), before the address set-up, so that nothing else is saved with it. A
// bootloader's "bad CRC" alone saves nothing: any board that lost its settings would otherwise
// pass the name check.
// A board whose environment has no board name: printenv says so, and the prompt follows.
const std::string kNoBoardLine = "printenv board\r\n## Error: \"board\" not defined\r\nkestrel> ";

TEST_F(FlashTest, ErasedEnvironmentHasTheBoardNameSavedBeforeTheAddresses) {
  const std::string badCrc =
      "\r\nU-Boot 2016.09 (Jan 01 2018)\r\n*** Warning - bad CRC, using default "
      "environment\r\n\r\nautoboot in 3 seconds, stop with 'hover'";
  for (const bool erased : {true, false}) {
    FlashRecord rec;
    rec.startFromNote(false, erased);
    test::ScriptedExpecter board({replies::linuxShell(), badCrc, replies::prompt("kestrel")});
    if (erased) {
      board.then(kNoBoardLine);
      board.then(
          "setenv board Zel\r\nkestrel> saveenv\r\nSaving Environment to Flash...\r\n"
          "done\r\nkestrel> ");
    }
    board.then(replies::addressesSet("10.0.0.5", "10.0.0.24", "kestrel"));
    board.then(replies::systemWritten("Zel", kSystemImageName, kSystemImageSize, kSystemImageCrc));
    printedText.str("");

    const FlashResult result = flash(board, settings(), host, rec);

    ASSERT_TRUE(result.ok()) << erased << ": " << result.err->text();
    std::vector<std::string> expected = {"Rebooting the board", "Using stop command: hover",
                                         "Got shell: kestrel"};
    if (erased) {
      expected.push_back(
          "The bootloader's saved settings are gone; saving the board name Zel again");
    }
    expected.insert(expected.end(), {"Setting up IP addresses", "Flashing sysupgrade image"});
    EXPECT_EQ(lines(), expected);
    ASSERT_EQ(board.batches().size(), erased ? 9u : 7u);
    if (erased) {
      EXPECT_EQ(texts(board.batches()[3].steps), texts(boardNameLineBatch(kBoardFlash).steps));
      EXPECT_EQ(texts(board.batches()[4].steps), texts(boardNameBatch(kBoardFlash, "Zel").steps));
      EXPECT_EQ(board.batches()[4].timeout, 10s);
    }
    EXPECT_EQ(rec.state(Region::environment), erased ? RegionState::whole : RegionState::asFound);
  }
}

// A note (perhaps another board's) says the environment was erased, but the board prints a board
// name: the board's line wins. Another model's name is not saved over, and the name check then
// refuses the board.
TEST_F(FlashTest, BoardLineWinsOverTheNotesErasedEnvironment) {
  FlashRecord rec;
  rec.startFromNote(false, true);
  test::ScriptedExpecter board({replies::linuxShell(), replies::installedBanner(),
                                replies::prompt("kestrel"),
                                "printenv board\r\nboard=ZelPro\r\nkestrel> ",
                                replies::addressesSet("10.0.0.5", "10.0.0.24", "kestrel"),
                                "printenv board\r\nboard=ZelPro\r\nkestrel> "});

  const FlashResult result = flash(board, settings(), host, rec);

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.err->text(), "expect: timer expired after 90 seconds") << "the name check";
  EXPECT_THAT(lines(), Contains("The board names itself ZelPro; its saved settings are left as "
                                "they are"));
  EXPECT_THAT(board.sent(), Not(Contains("saveenv\n")));
  EXPECT_THAT(board.sent(), Not(Contains(::testing::StartsWith("tftp"))));
}

// A saveenv that prints "Failed" or an "Error" line fails the attempt at once with the board's
// words, and leaves the environment erased; one without "OK" passes.
TEST_F(FlashTest, FailedSaveenvFailsTheAttemptAndLeavesTheEnvironmentErased) {
  const struct {
    const char* name;
    std::string said;
    std::string error;  // empty: passes
  } cases[] = {
      {"Failed", "Saving Environment to Flash... Failed (1)\r\n",
       "U-Boot answered \"Saving Environment to Flash... Failed (1)\" to \"saveenv\""},
      {"an Error line",
       "Saving Environment to Flash...\r\nError: start address not on sector boundary\r\n",
       "U-Boot answered \"Error: start address not on sector boundary\" to \"saveenv\""},
      {"done without OK", "Saving Environment to Flash...\r\ndone\r\n", ""},
      {"OK", "Saving Environment to Flash... done\r\nOK\r\n", ""},
  };
  for (const auto& c : cases) {
    FlashRecord rec;
    rec.startFromNote(false, true);
    test::ScriptedExpecter board({replies::linuxShell(), replies::installedBanner(),
                                  replies::prompt("kestrel"), kNoBoardLine,
                                  "setenv board Zel\r\nkestrel> saveenv\r\n" + c.said + "kestrel> ",
                                  replies::addressesSet("10.0.0.5", "10.0.0.24", "kestrel")});
    board.then(replies::systemWritten("Zel", kSystemImageName, kSystemImageSize, kSystemImageCrc));
    const Host quiet{out, interfaces, test::kNoPauses};

    const FlashResult result = flash(board, settings(), quiet, rec);

    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.err->text();
      EXPECT_EQ(rec.state(Region::environment), RegionState::whole) << c.name;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.err->text(), c.error) << c.name;
      EXPECT_EQ(board.batches().size(), 5u) << c.name << ": no address set-up after it";
      EXPECT_EQ(rec.state(Region::environment), RegionState::beingWritten) << c.name;
    }
  }
}

// What an attempt says of the regions it may have left neither old nor new.
TEST_F(FlashTest, AttemptSaysWhichRegionsItMayHaveLeftErased) {
  const auto system =
      replies::systemWritten("Zel", kSystemImageName, kSystemImageSize, kSystemImageCrc);
  const std::string upToSystemErase =
      system[0].substr(0, system[0].find("kestrel> printenv serverip"));
  const std::vector<std::string> installed = {
      replies::linuxShell(), replies::installedBanner(), replies::prompt("kestrel"),
      replies::addressesSet("10.0.0.5", "10.0.0.24", "kestrel")};
  const std::vector<std::string> old = {replies::linuxShell(), replies::oldBanner(),
                                        replies::prompt("ab12"),
                                        replies::addressesSet("10.0.0.5", "10.0.0.24", "ab12")};
  const auto bootloader =
      replies::bootloaderWritten("ab12", kBootloaderName, kBootloaderSize, kBootloaderCrc);
  struct {
    const char* name;
    std::vector<std::string> script;
    RegionState environment;
    RegionState system;
  } cases[] = {
      {"the system image's download fails", script({installed, {"printenv board\r\nboard=Zel"}}),
       RegionState::asFound, RegionState::asFound},
      {"cut off after the system image's erase", script({installed, {upToSystemErase}}),
       RegionState::asFound, RegionState::beingWritten},
      {"the system image read back wrong",
       script({installed,
               {system[0], replies::flashChecked("kestrel", 0x9f050000, kSystemImageSize, 1)}}),
       RegionState::asFound, RegionState::beingWritten},
      {"written and read back", script({installed, system}), RegionState::asFound,
       RegionState::whole},
      {"cut off after the environment's erase", script({old, bootloader, {""}}),
       RegionState::beingWritten, RegionState::asFound},
      {"the board name saved by the installed bootloader",
       script({old,
               bootloader,
               {replies::installedBanner(), replies::installedBoardNameSaved("Zel"), ""}}),
       RegionState::whole, RegionState::asFound},
  };
  for (const auto& c : cases) {
    test::ScriptedExpecter board(c.script);
    const Host quiet{out, interfaces, test::kNoPauses};

    FlashRecord rec;

    const FlashResult result = flash(board, settings(), quiet, rec);

    EXPECT_EQ(result.ok(), c.system == RegionState::whole) << c.name;
    EXPECT_EQ(rec.state(Region::environment), c.environment) << c.name;
    EXPECT_EQ(rec.state(Region::systemImage), c.system) << c.name;
  }
}

TEST_F(FlashTest, OldBootloaderIsReplacedBeforeTheSystemImage) {
  exp.then(replies::linuxShell());
  exp.then(replies::oldBanner());
  exp.then(replies::prompt("ab12"));
  exp.then(replies::addressesSet("10.0.0.5", "10.0.0.24", "ab12"));
  exp.then(replies::bootloaderWritten("ab12", kBootloaderName, kBootloaderSize, kBootloaderCrc));
  exp.then(replies::installedBanner());
  exp.then(replies::installedBoardNameSaved("Zel"));
  exp.then(replies::addressesSet("10.0.0.5", "10.0.0.24", "kestrel"));
  exp.then(replies::systemWritten("Zel", kSystemImageName, kSystemImageSize, kSystemImageCrc));

  const FlashResult result = flash(exp, settings(), host, record);

  EXPECT_TRUE(result.ok()) << result.err->text();
  EXPECT_TRUE(record.bootloaderReplaced()) << "no later attempt writes it again";
  EXPECT_THAT(lines(), ElementsAre("Rebooting the board", "Old ZEL detected",
                                   "Using stop command: ", "Got shell: ab12", "fwShell: ab12",
                                   "Flashing Bootloader", "Setting up IP addresses",
                                   "Flashing sysupgrade image"));
  EXPECT_THAT(pauses, ElementsAre(1s, 2s, 1s, 2s));
  // After the prompt check, after the old bootloader's address set-up, after the environment's
  // erase and reset, and before the system image's batch.
  EXPECT_THAT(pausedAfterBatches, ElementsAre(3u, 4u, 9u, 12u));
  EXPECT_THAT(pausedAfterLines, ElementsAre(5u, 6u, 6u, 8u));
  expectBatches({{kRebootSteps, 5s},
                 {kAutobootSteps, 20s},
                 {promptSteps(""), 5s},
                 {addressSteps("10.0.0.5", "10.0.0.24", "ab12>"), 10s},
                 {bootloaderWriteSteps("ab12>"), 30s},
                 {bootloaderCheckBatch(kBoardFlash, "ab12>", kBootloaderImage).steps, 30s},
                 {bootloaderEraseBatch(kBoardFlash).steps, 30s},
                 {kBootloaderCheckSteps, 30s},
                 {kEnvironmentEraseSteps, 30s},
                 {kInstalledCountdownSteps, 10s},
                 {installedSteps("Zel"), 10s},
                 {addressSteps("10.0.0.5", "10.0.0.24", "kestrel>"), 10s},
                 {systemImageSteps("Zel"), 90s},
                 {kSystemImageCheckSteps, 90s},
                 {kBootSystemSteps, 90s}});
}

// The erase and cp.b steps, each told as it begins and when it has ended, with its batch's
// time-out; the tables stay as the board must see them (the tests above).
TEST_F(FlashTest, TheFlashWorkWaitsAreToldAsTheyBeginAndEnd) {
  std::vector<std::optional<LongWait>> waits;
  host.onLongWait = [&](const std::optional<LongWait>& wait) { waits.push_back(wait); };
  exp.then(replies::linuxShell());
  exp.then(replies::oldBanner());
  exp.then(replies::prompt("ab12"));
  exp.then(replies::addressesSet("10.0.0.5", "10.0.0.24", "ab12"));
  exp.then(replies::bootloaderWritten("ab12", kBootloaderName, kBootloaderSize, kBootloaderCrc));
  exp.then(replies::installedBanner());
  exp.then(replies::installedBoardNameSaved("Zel"));
  exp.then(replies::addressesSet("10.0.0.5", "10.0.0.24", "kestrel"));
  exp.then(replies::systemWritten("Zel", kSystemImageName, kSystemImageSize, kSystemImageCrc));

  ASSERT_TRUE(flash(exp, settings(), host, record).ok());

  constexpr auto kErase = FlashWork::Kind::erase;
  constexpr auto kWrite = FlashWork::Kind::write;
  const std::optional<LongWait> ended;
  EXPECT_THAT(waits, ElementsAre(LongWait{{kErase, kBootloaderPart}, 30s}, ended,
                                 LongWait{{kWrite, kBootloaderPart}, 30s}, ended,
                                 LongWait{{kErase, kEnvironmentPart}, 30s}, ended,
                                 LongWait{{kErase, kSystemImagePart}, 90s}, ended,
                                 LongWait{{kWrite, kSystemImagePart}, 90s}, ended));
}

TEST_F(FlashTest, AnEraseThatRunsOutOfTimeEndsItsWaitToo) {
  std::vector<std::optional<LongWait>> waits;
  host.onLongWait = [&](const std::optional<LongWait>& wait) { waits.push_back(wait); };
  scriptInstalledUpToSystemImage();
  const std::string written =
      replies::systemWritten("Zel", kSystemImageName, kSystemImageSize, kSystemImageCrc)[0];
  exp.then(written.substr(0, written.find("Erased")));

  const FlashResult result = flash(exp, settings(), host, record);

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.err->text(), "expect: timer expired after 90 seconds");
  EXPECT_THAT(waits,
              ElementsAre(LongWait{{FlashWork::Kind::erase, kSystemImagePart}, 90s}, std::nullopt));
}

// The board's answer to each crc32 decides whether the attempt goes on past that copy: only a
// read-back that gives the image's checksum, or a bootloader without the command, lets the reset
// that follows it go out.
TEST_F(FlashTest, ReadBackOfEachCopyDecidesWhetherItsResetGoesOut) {
  const std::string bootloaderFound =
      replies::flashChecked("ab12", 0x9f000000, kBootloaderSize, kBootloaderCrc);
  const std::string systemFound =
      replies::flashChecked("kestrel", 0x9f050000, kSystemImageSize, kSystemImageCrc);
  const std::string bootloaderDiffers =
      "the bootloader read back from flash does not match u-boot-kestrel-lede.bin: CRC-32 "
      "deadbeef, the file's 1a2b3c4d";
  const std::string systemDiffers = "the system image read back from flash does not match " +
                                    kSystemImageName + ": CRC-32 5e6f7a8c, the file's 5e6f7a8b";
  const std::string installedWithoutCrc32 =
      "hint: the board's bootloader (kestrel>) has no crc32 command, so the system image just "
      "written to flash was not read back; only the size of its download was checked.";
  // Where the attempt stops: nowhere (both resets go out), at the bootloader's read-back (the
  // region may hold neither bootloader whole; no reset), or at the system image's (only the
  // reset into the installed bootloader went out).
  enum class Stop { none, atBootloaderCheck, atSystemCheck };
  const struct {
    const char* name;
    std::string bootloaderCheck;  // the board's answers to the two crc32
    std::string systemCheck;
    Stop stop;
    std::string error;
    std::string output;  // the failure's gathered text
    std::string hint;
  } cases[] = {
      {"both match", bootloaderFound, systemFound, Stop::none, "", "", ""},
      {"upper case behind 0x",
       "crc32 0x9f000000 0x30000\r\nCRC32 for 9f000000 ... 9f02ffff ==> 0x1A2B3C4D\r\nab12> ",
       "crc32 0x9f050000 0x6a0004\r\nCRC32 for 9f050000 ... 9f6f0003 ==> 0x5E6F7A8B\r\nkestrel> ",
       Stop::none, "", "", ""},
      {"the bootloader differs",
       replies::flashChecked("ab12", 0x9f000000, kBootloaderSize, 0xdeadbeef), systemFound,
       Stop::atBootloaderCheck, bootloaderDiffers,
       "crc32 0x9f000000 0x30000\r\nCRC32 for 9f000000 ... 9f02ffff ==> deadbeef", ""},
      {"the bootloader's read-back unanswered", "", systemFound, Stop::atBootloaderCheck,
       "expect: timer expired after 30 seconds", "", ""},
      {"the system image differs", bootloaderFound,
       replies::flashChecked("kestrel", 0x9f050000, kSystemImageSize, 0x5e6f7a8c),
       Stop::atSystemCheck, systemDiffers,
       "crc32 0x9f050000 0x6a0004\r\nCRC32 for 9f050000 ... 9f6f0003 ==> 5e6f7a8c", ""},
      {"the system image's read-back unanswered", bootloaderFound, "", Stop::atSystemCheck,
       "expect: timer expired after 90 seconds", "", ""},
      {"an installed bootloader without crc32", bootloaderFound,
       replies::noFlashCheck("kestrel", 0x9f050000, kSystemImageSize), Stop::none, "", "",
       installedWithoutCrc32},
  };
  const std::vector<std::string> progress = {
      "Rebooting the board",     "Old ZEL detected",
      "Using stop command: ",    "Got shell: ab12",
      "fwShell: ab12",           "Flashing Bootloader",
      "Setting up IP addresses", "Flashing sysupgrade image"};
  for (const auto& c : cases) {
    replaceBootloader = false;
    auto bootloader =
        replies::bootloaderWritten("ab12", kBootloaderName, kBootloaderSize, kBootloaderCrc);
    bootloader[3] = c.bootloaderCheck;
    auto system =
        replies::systemWritten("Zel", kSystemImageName, kSystemImageSize, kSystemImageCrc);
    system[1] = c.systemCheck;
    test::ScriptedExpecter board(
        script({{replies::linuxShell(), replies::oldBanner(), replies::prompt("ab12"),
                 replies::addressesSet("10.0.0.5", "10.0.0.24", "ab12")},
                bootloader,
                {replies::installedBanner(), replies::installedBoardNameSaved("Zel"),
                 replies::addressesSet("10.0.0.5", "10.0.0.24", "kestrel")},
                system}));
    std::ostringstream printed;
    std::ostringstream hinted;
    Output output(printed);
    Output err(hinted);
    Host both{output, interfaces, test::kNoPauses};
    both.err = &err;

    FlashRecord rec;

    const FlashResult result = flash(board, settings(), both, rec);

    if (c.stop == Stop::none) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.err->text();
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.err->text(), c.error) << c.name;
      EXPECT_EQ(result.output, c.output) << c.name;
    }
    const bool atBootloader = c.stop == Stop::atBootloaderCheck;
    EXPECT_EQ(rec.beingWrittenByThisRun(Region::bootloader), atBootloader) << c.name;
    if (atBootloader) {
      EXPECT_EQ(result.promptName, "ab12") << c.name;
      EXPECT_FALSE(result.consoleSilent) << c.name;
    }
    const int resets = c.stop == Stop::none ? 2 : c.stop == Stop::atSystemCheck ? 1 : 0;
    EXPECT_EQ(std::count(board.sent().begin(), board.sent().end(), "reset\n"), resets) << c.name;
    EXPECT_EQ(test::linesOf(printed.str()),
              std::vector<std::string>(progress.begin(), progress.end() - (atBootloader ? 2 : 0)))
        << c.name;
    EXPECT_EQ(test::linesOf(hinted.str()),
              c.hint.empty() ? std::vector<std::string>() : std::vector<std::string>{c.hint})
        << c.name;
  }
}

// A bootloader without crc32 is never trusted with a hint: before its erase the run makes sure
// that cmp.b can compare the region with the download, reads the write back so, and erases
// nothing where neither command is there. cmp.b's count is hexadecimal; its "Total of N
// byte(s)" (older: "bytes") is decimal, and a match has no "!=" and N the image's length.
TEST_F(FlashTest, BootloaderWithoutCrc32IsReadBackByCmpOrNotErased) {
  const std::string cmpLine = "cmp.b 0x9f000000 $fileaddr 0x30000\r\n";
  const std::string noCrc32 =
      "ab12> crc32 $fileaddr $filesize\r\nUnknown command 'crc32' - try 'help'\r\nab12> ";
  const std::string downloaded = "printenv ipaddr\r\nipaddr=10.0.0.24\r\nab12> " +
                                 replies::download(kBootloaderName, kBootloaderSize) + noCrc32;
  const std::string before = cmpLine +
                             "byte at 0x9f000000 (0x10) != byte at 0x80060000 (0x27)\r\nTotal "
                             "of 0 byte(s) were the same\r\nab12> ";
  const std::string erasedAndCopied =
      "erase 0x9f000000 +0x40000\r\n.... Erased 4 sectors\r\nab12> cp.b $fileaddr 0x9f000000 "
      "$filesize\r\nCopy to Flash... done\r\nab12> ";
  const std::string readBackNoCrc32 = replies::noFlashCheck("ab12", 0x9f000000, kBootloaderSize);
  const struct {
    const char* name;
    std::vector<std::string> afterDownload;  // what the board says, batch by batch
    std::string error;                       // empty: the attempt goes on to the reset
    bool erased;
  } cases[] = {
      {"cmp.b matches",
       {before, erasedAndCopied, readBackNoCrc32,
        cmpLine + "Total of 196608 byte(s) were the same\r\nab12> "},
       "",
       true},
      {"cmp.b matches, the older form",
       {before, erasedAndCopied, readBackNoCrc32,
        cmpLine + "Total of 196608 bytes were the same\r\nab12> "},
       "",
       true},
      {"cmp.b finds erased flash: the copy was cut",
       {before, erasedAndCopied, readBackNoCrc32,
        cmpLine +
            "byte at 0x9f010000 (0xff) != byte at 0x80070000 (0x27)\r\nTotal of 65536 byte(s) "
            "were the same\r\nab12> "},
       "the bootloader read back from flash does not match u-boot-kestrel-lede.bin: cmp.b found "
       "65536 of 196608 bytes the same",
       true},
      {"neither crc32 nor cmp: nothing erased",
       {cmpLine + "Unknown command 'cmp.b' - try 'help'\r\nab12> "},
       "the board's bootloader (ab12>) has neither a crc32 nor a cmp command that reads its flash "
       "back, so its bootloader region is not erased: a write that could not be read back could "
       "leave a board that does not start",
       false},
  };
  for (const auto& c : cases) {
    test::ScriptedExpecter board(
        {replies::linuxShell(), replies::oldBanner(), replies::prompt("ab12"),
         replies::addressesSet("10.0.0.5", "10.0.0.24", "ab12"), downloaded});
    board.then(c.afterDownload);
    board.then("erase 0x9f040000 +0x10000\r\n. Erased 1 sectors\r\nab12> reset\r\n");
    board.then(replies::installedBanner());
    FlashRecord rec;
    const Host quiet{out, interfaces, test::kNoPauses};

    const FlashResult result = flash(board, settings(), quiet, rec);

    ASSERT_FALSE(result.ok()) << c.name;  // the script ends before the installed set-up
    if (!c.error.empty()) {
      EXPECT_EQ(result.err->text(), c.error) << c.name;
      EXPECT_THAT(board.sent(), Not(Contains("reset\n"))) << c.name;
    } else {
      EXPECT_THAT(board.sent(), Contains("reset\n")) << c.name;
      EXPECT_TRUE(rec.bootloaderReplaced()) << c.name;
    }
    EXPECT_EQ(std::count(board.sent().begin(), board.sent().end(), "erase 0x9f000000 +0x40000\n"),
              c.erased ? 1 : 0)
        << c.name;
    EXPECT_EQ(rec.beingWritten(Region::bootloader), c.erased && !c.error.empty()) << c.name;
  }
}

TEST_F(FlashTest, BootloaderChoiceReplacesTheInstalledBootloaderToo) {
  replaceBootloader = true;
  boardName = "Zel Pro";
  scriptInstalledUpToSystemImage();
  exp.then(replies::bootloaderWritten("kestrel", kBootloaderName, kBootloaderSize, kBootloaderCrc));
  exp.then(replies::installedBanner());
  exp.then(replies::installedBoardNameSaved("Zel Pro"));
  exp.then(replies::addressesSet("10.0.0.5", "10.0.0.24", "kestrel"));
  exp.then(replies::systemWritten("Zel Pro", kSystemImageName, kSystemImageSize, kSystemImageCrc));

  const FlashResult result = flash(exp, settings(), host, record);

  EXPECT_TRUE(result.ok()) << result.err->text();
  EXPECT_THAT(lines(), ElementsAre("Rebooting the board", "Using stop command: hover",
                                   "Got shell: kestrel", "Flashing Bootloader",
                                   "Setting up IP addresses", "Flashing sysupgrade image"));
  ASSERT_EQ(exp.batches().size(), 15u);
  EXPECT_EQ(texts(exp.batches()[4].steps), texts(bootloaderWriteSteps("kestrel>")));
  EXPECT_EQ(texts(exp.batches()[10].steps), texts(installedSteps("Zel Pro")));
  EXPECT_EQ(texts(exp.batches()[12].steps), texts(systemImageSteps("Zel Pro")));
}

TEST_F(FlashTest, StopCommandComesFromTheBanner) {
  struct {
    const char* banner;
    const char* sent;
    std::vector<std::string> lines;
  } cases[] = {
      {"Hit any key to stop autoboot:  2 ", "\n", {"Old ZEL detected", "Using stop command: "}},
      {"Autobooting in 1 seconds, stop with 'tpl'", "tpl\n", {"Using stop command: tpl"}},
      {"Autobooting in 1 seconds, type 'gel' to enter u-boot console",
       "gel\n",
       {"Using stop command: gel"}},
  };
  for (const auto& c : cases) {
    test::ScriptedExpecter board;
    std::ostringstream printed;
    Output output(printed);
    Host quiet{output, interfaces, test::kNoPauses};
    board.then(replies::linuxShell());
    board.then(c.banner);
    // no prompt follows: the attempt ends at the prompt check

    FlashRecord rec;

    const FlashResult result = flash(board, settings(), quiet, rec);

    EXPECT_FALSE(result.ok()) << c.banner;
    ASSERT_EQ(board.sent().size(), 4u) << c.banner;
    EXPECT_EQ(board.sent()[2], c.sent) << c.banner;
    std::string expected = "Rebooting the board\n";
    for (const auto& line : c.lines) {
      expected += line + "\n";
    }
    EXPECT_EQ(printed.str(), expected) << c.banner;
  }
}

TEST_F(FlashTest, BoardWithoutShellIsAskedForTheResetButton) {
  exp.then("Login incorrect\r\nZel login: ");  // Linux, but no shell prompt within 5 s
  exp.then("\r\nZel login: ");                 // the same after an empty line
  exp.then(replies::installedBanner());
  exp.then(replies::prompt("kestrel"));
  exp.then(replies::addressesSet("10.0.0.5", "10.0.0.24", "kestrel"));
  exp.then(replies::systemWritten("Zel", kSystemImageName, kSystemImageSize, kSystemImageCrc));

  const FlashResult result = flash(exp, settings(), host, record);

  EXPECT_TRUE(result.ok()) << result.err->text();
  EXPECT_EQ(lines().front(), "Reboot the board using ZEL RST button");
  EXPECT_THAT(exp.sent(), Not(Contains("reboot -f\n")));
}

// A board that answers the reboot stage at a bootloader's prompt, with its bootloader region not
// left being written by this run, has that region read back first; the answer, the prompt (the
// installed bootloader's or an old one's), the earlier run's note and -bl decide what follows.
TEST_F(FlashTest, BoardAtAPromptHasItsBootloaderReadBackFirst) {
  const auto written = [](const std::string& name) {
    return replies::bootloaderWritten(name, kBootloaderName, kBootloaderSize, kBootloaderCrc);
  };
  const std::vector<std::string> installed = {
      replies::installedBanner(), replies::installedBoardNameSaved("Zel"),
      replies::addressesSet("10.0.0.5", "10.0.0.24", "kestrel")};
  const auto system =
      replies::systemWritten("Zel", kSystemImageName, kSystemImageSize, kSystemImageCrc);
  const auto readBack = [](const std::string& name, std::uint32_t crc) {
    return replies::flashChecked(name, 0x9f000000, kBootloaderSize, crc);
  };
  const std::string noCrc32 = replies::noFlashCheck("kestrel", 0x9f000000, kBootloaderSize);
  const std::string otherForm =
      "crc32 0x9f000000 0x30000\r\nCRC32 for 9f000000 ... 9f02ffff = 1a2b3c4d\r\nkestrel> ";
  const std::string addresses = replies::addressesSet("10.0.0.5", "10.0.0.24", "kestrel");
  const std::string goOn =
      "The board waits at its bootloader prompt kestrel>; going on from there.";
  const std::string writeAgain =
      "The board waits at its bootloader prompt kestrel>, and an earlier run left its bootloader "
      "being written; writing the bootloader again from there. Do not reset or power off the "
      "board.";
  const std::vector<std::string> toTheEnd = {"Setting up IP addresses",
                                             "Flashing sysupgrade image"};
  const std::uint32_t erased = erasedCrc32(0x10000);
  // Another build: every sector holds something, the last one nothing, as the image leaves it.
  const std::string anotherBuild =
      replies::sectorsChecked("kestrel", {0x11111111, 0x22222222, 0x33333333, erased});
  const auto cutLine = [](int erasedSectors) {
    return fmt::format(
        "The board waits at its bootloader prompt kestrel>, and its bootloader "
        "region reads back as cut: {} of 4 sectors erased; writing the bootloader "
        "again from there. Do not reset or power off the board.",
        erasedSectors);
  };
  const struct {
    const char* name;
    bool replaceBootloader;
    bool noted;  // an earlier run's note says the bootloader was being written
    std::vector<std::string> script;
    std::vector<std::string> lines;  // before "Setting up IP addresses", "Flashing sysupgrade..."
    bool writes;                     // the bootloader's erase is sent
    std::optional<std::uint32_t> before = std::nullopt;  // the note's checksum before its erase
  } cases[] = {
      {"a stale note: the region reads back as before the note's erase",
       false,
       true,
       script(
           {{"\r\nkestrel> ", readBack("kestrel", 0xdeadbeef), anotherBuild, addresses}, system}),
       {"The note of an earlier run says this board's bootloader was being written, but its "
        "region reads back as it was before that run's erase (CRC-32 deadbeef): the note is "
        "stale or another board's, and is dropped.",
        "The board waits at its bootloader prompt kestrel>; its bootloader differs from "
        "u-boot-kestrel-lede.bin (CRC-32 deadbeef, the file's 1a2b3c4d) but reads back whole: "
        "another build of it, written only when -bl asks; going on from there.",
        "Got shell: kestrel"},
       false,
       0xdeadbeef},
      {"the installed bootloader reads back whole",
       false,
       false,
       script({{"\r\nkestrel> ", readBack("kestrel", kBootloaderCrc), addresses}, system}),
       {goOn, "Got shell: kestrel"},
       false},
      {"whole, and -bl asks for it",
       true,
       false,
       script({{"\r\nkestrel> ", readBack("kestrel", kBootloaderCrc), addresses},
               written("kestrel"),
               installed,
               system}),
       {goOn, "Got shell: kestrel", "Flashing Bootloader"},
       true},
      {"another build of the installed bootloader, and nothing says it was being written",
       false,
       false,
       script(
           {{"\r\nkestrel> ", readBack("kestrel", 0xdeadbeef), anotherBuild, addresses}, system}),
       {"The board waits at its bootloader prompt kestrel>; its bootloader differs from "
        "u-boot-kestrel-lede.bin (CRC-32 deadbeef, the file's 1a2b3c4d) but reads back whole: "
        "another build of it, written only when -bl asks; going on from there.",
        "Got shell: kestrel"},
       false},
      {"a copy cut after its first sector, no note, no -bl: written from the prompt",
       false,
       false,
       script(
           {{"\r\nkestrel> ", readBack("kestrel", 0xdeadbeef),
             replies::sectorsChecked("kestrel", {0x11111111, erased, erased, erased}), addresses},
            written("kestrel"),
            installed,
            system}),
       {cutLine(3), "Flashing Bootloader"},
       true},
      {"an erase cut off, no note, no -bl: written from the prompt",
       false,
       false,
       script({{"\r\nkestrel> ", readBack("kestrel", 0x43757903),
                replies::sectorsChecked("kestrel", {erased, erased, erased, erased}), addresses},
               written("kestrel"),
               installed,
               system}),
       {cutLine(4), "Flashing Bootloader"},
       true},
      {"another build, and the note says it was being written",
       false,
       true,
       script({{"\r\nkestrel> ", readBack("kestrel", 0xdeadbeef), anotherBuild, addresses},
               written("kestrel"),
               installed,
               system}),
       {writeAgain, "Flashing Bootloader"},
       true},
      {"no crc32, and no note",
       false,
       false,
       script({{"\r\nkestrel> ", noCrc32, replies::installedBanner(), replies::prompt("kestrel"),
                addresses},
               system}),
       {"Reboot the board using ZEL RST button", "Using stop command: hover", "Got shell: kestrel"},
       false},
      {"a checksum in another form, read as well",
       false,
       false,
       script({{"\r\nkestrel> ", otherForm, addresses}, system}),
       {goOn, "Got shell: kestrel"},
       false},
      {"no crc32, and the note",
       false,
       true,
       script({{"\r\nkestrel> ", noCrc32, addresses}, written("kestrel"), installed, system}),
       {writeAgain, "Flashing Bootloader"},
       true},
      {"an old bootloader, and the new one in the flash already",
       false,
       false,
       script({{"\r\nab12> ", readBack("ab12", kBootloaderCrc),
                "erase 0x9f040000 +0x10000\r\n\r\n. Erased 1 sectors\r\nab12> reset\r\n"},
               installed,
               system}),
       {"The board waits at its old bootloader's prompt ab12>, and its flash holds "
        "u-boot-kestrel-lede.bin already; going on with the bootloader replacement after its "
        "write."},
       false},
      {"an old bootloader",
       false,
       false,
       script({{"\r\nab12> ", readBack("ab12", 0x0badf00d),
                replies::sectorsChecked("ab12", {0x1, 0x2, 0x3, 0x4}),
                replies::addressesSet("10.0.0.5", "10.0.0.24", "ab12")},
               written("ab12"),
               installed,
               system}),
       {"The board waits at its bootloader prompt ab12>; going on from there.", "Got shell: ab12",
        "fwShell: ab12", "Flashing Bootloader"},
       true},
      {"an old bootloader without crc32",
       false,
       false,
       script({{"\r\nab12> ", replies::noFlashCheck("ab12", 0x9f000000, kBootloaderSize),
                replies::addressesSet("10.0.0.5", "10.0.0.24", "ab12")},
               written("ab12"),
               installed,
               system}),
       {"The board waits at its bootloader prompt ab12>; going on from there.", "Got shell: ab12",
        "fwShell: ab12", "Flashing Bootloader"},
       true},
  };
  for (const auto& c : cases) {
    replaceBootloader = c.replaceBootloader;
    FlashRecord rec;
    rec.startFromNote(c.noted, false, c.before);
    test::ScriptedExpecter board(c.script);
    std::ostringstream printed;
    Output output(printed);
    const Host quiet{output, interfaces, test::kNoPauses};

    const FlashResult result = flash(board, settings(), quiet, rec);

    EXPECT_TRUE(result.ok()) << c.name << ": " << result.err->text();
    std::vector<std::string> expected = c.lines;
    expected.insert(expected.end(), toTheEnd.begin(), toTheEnd.end());
    EXPECT_EQ(test::linesOf(printed.str()), expected) << c.name;
    EXPECT_EQ(board.batches()[1].steps[0].text, "crc32 0x9f000000 0x30000\n") << c.name;
    EXPECT_THAT(board.sent(), Not(Contains("reboot -f\n"))) << c.name;
    EXPECT_EQ(std::count(board.sent().begin(), board.sent().end(), "erase 0x9f000000 +0x40000\n"),
              c.writes ? 1 : 0)
        << c.name;
    EXPECT_FALSE(rec.beingWritten(Region::bootloader)) << c.name;
    EXPECT_EQ(rec.bootloaderReplaced(), c.writes) << c.name;
  }
}

TEST_F(FlashTest, NoBannerOrNoPromptEndsWithEmptyTextAndTheEnginesError) {
  {
    exp.then(replies::linuxShell());  // then silence
    const FlashResult result = flash(exp, settings(), host, record);
    EXPECT_EQ(result.output, "");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.err->text(), "expect: timer expired after 20 seconds");
    EXPECT_EQ(exp.batches().size(), 2u);
  }
  {
    test::ScriptedExpecter board({replies::linuxShell(), replies::oldBanner(), "garbage\r\n"});
    FlashRecord rec;
    const FlashResult result = flash(board, settings(), host, rec);
    EXPECT_EQ(result.output, "");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.err->text(), "expect: timer expired after 5 seconds");
    EXPECT_EQ(board.batches().size(), 3u);
  }
}

TEST_F(FlashTest, FailedPingMovesToTheHostsNextAddress) {
  exp.then(replies::linuxShell());
  exp.then(replies::installedBanner());
  exp.then(replies::prompt("kestrel"));
  exp.then(replies::pingFails("10.0.0.5", "10.0.0.24", "kestrel"));
  exp.then(replies::addressesSet("172.16.0.3", "172.16.0.24", "kestrel"));
  exp.then(replies::systemWritten("Zel", kSystemImageName, kSystemImageSize, kSystemImageCrc));
  FlashSettings c = settings();

  const FlashResult result = flash(exp, c, host, record);

  EXPECT_TRUE(result.ok()) << result.err->text();
  ASSERT_EQ(exp.batches().size(), 8u);
  EXPECT_EQ(texts(exp.batches()[3].steps),
            texts(addressSteps("10.0.0.5", "10.0.0.24", "kestrel>")));
  EXPECT_EQ(texts(exp.batches()[4].steps),
            texts(addressSteps("172.16.0.3", "172.16.0.24", "kestrel>")));
  EXPECT_EQ(c.serverIp, "10.0.0.5") << "the caller's copy is left alone";
}

TEST_F(FlashTest, FourFailedAddressAttemptsReturnTheLastOnesTextAndError) {
  test::ScriptedExpecter board(
      {replies::linuxShell(), replies::installedBanner(), replies::prompt("kestrel")});
  const std::vector<std::pair<std::string, std::string>> tried = {{"10.0.0.5", "10.0.0.24"},
                                                                  {"172.16.0.3", "172.16.0.24"},
                                                                  {"10.0.0.5", "10.0.0.24"},
                                                                  {"172.16.0.3", "172.16.0.24"}};
  for (const auto& [server, ip] : tried) {
    board.then(replies::pingFails(server, ip, "kestrel"));
  }

  FlashRecord rec;

  const FlashResult result = flash(board, settings(), host, rec);

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.err->text(),
            "U-Boot answered \"ping failed; host 172.16.0.3 is not alive\" to \"ping "
            "172.16.0.3\"");
  EXPECT_EQ(result.output,
            "\r\nkestrel> ping 172.16.0.3\r\nUsing eth0 device\r\n"
            "ping failed; host 172.16.0.3 is not alive\r\n");
  ASSERT_EQ(board.batches().size(), 7u) << "four attempts, no system image";
  for (std::size_t i = 0; i < tried.size(); ++i) {
    EXPECT_EQ(texts(board.batches()[3 + i].steps),
              texts(addressSteps(tried[i].first, tried[i].second, "kestrel>")));
  }
}

TEST_F(FlashTest, EachAddressSetUpHasItsOwnFourAttempts) {
  // Three failed pings in the old bootloader and three in the installed one: each set-up counts
  // from 0, and the addresses found in the first hold for the second.
  exp.then(replies::linuxShell());
  exp.then(replies::oldBanner());
  exp.then(replies::prompt("ab12"));
  const std::vector<std::pair<std::string, std::string>> first = {{"10.0.0.5", "10.0.0.24"},
                                                                  {"172.16.0.3", "172.16.0.24"},
                                                                  {"10.0.0.5", "10.0.0.24"},
                                                                  {"172.16.0.3", "172.16.0.24"}};
  for (std::size_t i = 0; i < 3; ++i) {
    exp.then(replies::pingFails(first[i].first, first[i].second, "ab12"));
  }
  exp.then(replies::addressesSet(first[3].first, first[3].second, "ab12"));
  exp.then(replies::bootloaderWritten("ab12", kBootloaderName, kBootloaderSize, kBootloaderCrc));
  exp.then(replies::installedBanner());
  exp.then(replies::installedBoardNameSaved("Zel"));
  const std::vector<std::pair<std::string, std::string>> second = {{"172.16.0.3", "172.16.0.24"},
                                                                   {"10.0.0.5", "10.0.0.24"},
                                                                   {"172.16.0.3", "172.16.0.24"},
                                                                   {"10.0.0.5", "10.0.0.24"}};
  for (std::size_t i = 0; i < 3; ++i) {
    exp.then(replies::pingFails(second[i].first, second[i].second, "kestrel"));
  }
  exp.then(replies::addressesSet(second[3].first, second[3].second, "kestrel"));
  exp.then(replies::systemWritten("Zel", kSystemImageName, kSystemImageSize, kSystemImageCrc));

  const FlashResult result = flash(exp, settings(), host, record);

  EXPECT_TRUE(result.ok()) << result.err->text();
  ASSERT_EQ(exp.batches().size(), 21u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(texts(exp.batches()[3 + i].steps),
              texts(addressSteps(first[i].first, first[i].second, "ab12>")))
        << "old bootloader, attempt " << i;
    EXPECT_EQ(texts(exp.batches()[14 + i].steps),
              texts(addressSteps(second[i].first, second[i].second, "kestrel>")))
        << "installed bootloader, attempt " << i;
  }
}

// The host's interfaces, whose listing fails from the given call on.
class FailingFromCall final : public platform::NetworkInterfaces {
 public:
  FailingFromCall(platform::NetworkInterfaces& inner, int failingCall)
      : inner_(inner), failingCall_(failingCall) {}
  std::expected<std::vector<platform::NetworkInterface>, Error> list() override {
    if (++calls >= failingCall_) {
      return fail("route ip+net: netlinkrib: permission denied");
    }
    return inner_.list();
  }
  std::expected<std::vector<platform::InterfaceAddress>, Error> addresses(
      const platform::NetworkInterface& nic) override {
    return inner_.addresses(nic);
  }
  int calls = 0;

 private:
  platform::NetworkInterfaces& inner_;
  int failingCall_;
};

TEST_F(FlashTest, DiscoveryFollowsTheFourthFailedAddressAttemptToo) {
  // Discovery answers three times; the fourth failed ping calls it once more, and that call ends
  // the run.
  FailingFromCall flaky(interfaces, 4);
  const Host flakyHost{out, flaky, test::kNoPauses};
  exp.then(replies::linuxShell());
  exp.then(replies::installedBanner());
  exp.then(replies::prompt("kestrel"));
  for (const char* server : {"10.0.0.5", "172.16.0.3", "10.0.0.5", "172.16.0.3"}) {
    const std::string s = server;
    exp.then(replies::pingFails(s, s.substr(0, s.rfind('.') + 1) + "24", "kestrel"));
  }

  const FlashResult result = flash(exp, settings(), flakyHost, record);

  EXPECT_TRUE(result.noAddressLeft);
  EXPECT_EQ(flaky.calls, 4);
  EXPECT_EQ(exp.batches().size(), 7u) << "four attempts";
  EXPECT_THAT(lines(), Not(Contains(::testing::HasSubstr("Could not get"))))
      << "the driver's line, at the end of the run";
}

TEST_F(FlashTest, InstalledBootloaderSetUpFailureEndsWithThatBatchsText) {
  struct {
    const char* name;
    std::vector<std::string> board;  // what the board says after the reset, batch by batch
    std::string output;              // the failing expectation's gathered text
  } cases[] = {
      {"silent after the reset", {""}, ""},
      {"boots on past the countdown",
       {"\r\nU-Boot 2016.09\r\nautoboot in", " 1 seconds\r\n## Booting image at 9f050000 ...\r\n"},
       " 1 seconds\r\n## Booting image at 9f050000 ...\r\n"},
  };
  for (const auto& c : cases) {
    test::ScriptedExpecter board({replies::linuxShell(), replies::oldBanner(),
                                  replies::prompt("ab12"),
                                  replies::addressesSet("10.0.0.5", "10.0.0.24", "ab12")});
    board.then(
        replies::bootloaderWritten("ab12", kBootloaderName, kBootloaderSize, kBootloaderCrc));
    board.then(c.board);
    std::ostringstream printed;
    Output output(printed);
    const Host quiet{output, interfaces, test::kNoPauses};

    FlashRecord rec;

    const FlashResult result = flash(board, settings(), quiet, rec);

    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.err->text(), "expect: timer expired after 10 seconds") << c.name;
    EXPECT_EQ(result.output, c.output) << c.name;
    EXPECT_EQ(board.batches().size(), 9u + c.board.size()) << c.name;
    EXPECT_THAT(printed.str(), ::testing::EndsWith("Flashing Bootloader\n")) << c.name;
  }
}

TEST_F(FlashTest, InstalledBootloaderIsStoppedWithTheWordItsCountdownNames) {
  // What the board has said by the time "autoboot in" matches, and the stop that follows.
  struct {
    const char* name;
    const char* countdown;
    const char* stop;
  } cases[] = {
      {"no word named", "\r\nU-Boot 2018.03\r\nDRAM:  64 MiB\r\nautoboot in", "hover"},
      {"stop with", "\r\nU-Boot 2018.03\r\n(stop with 'zelgo')\r\nautoboot in", "zelgo"},
      {"type to enter", "\r\nU-Boot 2018.03\r\ntype 'kite' to enter u-boot console\r\nautoboot in",
       "kite"},
      {"a banner without a word, then one with",
       "Hit any key to stop autoboot:  0 \r\nab12> reset\r\n\r\nU-Boot 2018.03\r\n"
       "(stop with 'zelgo')\r\nautoboot in",
       "zelgo"},
      {"not a word of the banner's", "\r\n(stop with 'Zel2')\r\nautoboot in", "hover"},
  };
  for (const auto& c : cases) {
    test::ScriptedExpecter board({replies::linuxShell(), replies::oldBanner(),
                                  replies::prompt("ab12"),
                                  replies::addressesSet("10.0.0.5", "10.0.0.24", "ab12")});
    board.then(
        replies::bootloaderWritten("ab12", kBootloaderName, kBootloaderSize, kBootloaderCrc));
    board.then(c.countdown);
    board.then(replies::installedBoardNameSaved("Zel"));
    const Host quiet{out, interfaces, test::kNoPauses};

    FlashRecord rec;
    (void)flash(board, settings(), quiet,
                rec);  // no addresses scripted in the installed bootloader

    ASSERT_GE(board.batches().size(), 11u) << c.name;
    EXPECT_EQ(texts(board.batches()[9].steps), texts(kInstalledCountdownSteps)) << c.name;
    EXPECT_EQ(texts(board.batches()[10].steps), texts(installedSteps("Zel", c.stop))) << c.name;
    EXPECT_EQ(board.batches()[10].timeout, 10s) << c.name;
  }
}

TEST_F(FlashTest, NoOtherHostAddressEndsTheAttemptsSaysSo) {
  interfaces.entries.pop_back();  // only 10.0.0.5 is left
  exp.then(replies::linuxShell());
  exp.then(replies::installedBanner());
  exp.then(replies::prompt("kestrel"));
  exp.then(replies::pingFails("10.0.0.5", "10.0.0.24", "kestrel"));

  const FlashResult result = flash(exp, settings(), host, record);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.noAddressLeft);
  EXPECT_EQ(exp.batches().size(), 4u) << "nothing after the failed set-up";
}

TEST_F(FlashTest, WrongBootloaderDownloadSizeStopsBeforeAnyErase) {
  exp.then(replies::linuxShell());
  exp.then(replies::oldBanner());
  exp.then(replies::prompt("ab12"));
  exp.then(replies::addressesSet("10.0.0.5", "10.0.0.24", "ab12"));
  exp.then(
      replies::bootloaderWritten("ab12", kBootloaderName, kBootloaderSize * 10, kBootloaderCrc));

  const FlashResult result = flash(exp, settings(), host, record);

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.err->text(), "expect: timer expired after 30 seconds");
  EXPECT_THAT(result.output, ::testing::HasSubstr("Bytes transferred = 1966080 (1e0000 hex)"));
  for (const auto& text : exp.sent()) {
    EXPECT_THAT(text, Not(::testing::StartsWith("erase"))) << text;
  }
  ASSERT_EQ(exp.batches().size(), 6u);
  EXPECT_EQ(exp.batches().back().steps.front().text, "\x03")
      << "a download that ran out of time may still run: Ctrl-C, then its prompt";
}

// The saved name must be the whole line: "board=ZelPro" is not the name "Zel".
TEST_F(FlashTest, MissingOrOtherBoardNameStopsBeforeTheDownload) {
  for (const char* saved : {"## Error: \"board\" not defined", "board=ZelPro", "board=Ze"}) {
    exp = decltype(exp)();  // a board of its own for each case
    scriptInstalledUpToSystemImage();
    const std::string reply = std::string("printenv board\r\n") + saved + "\r\nkestrel> ";
    exp.then(reply);

    FlashRecord rec;
    const FlashResult result = flash(exp, settings(), host, rec);

    ASSERT_FALSE(result.ok()) << saved;
    EXPECT_EQ(result.err->text(), "expect: timer expired after 90 seconds") << saved;
    EXPECT_EQ(result.output, reply) << saved;
    EXPECT_EQ(exp.sent().back(), "printenv board\n") << saved;
  }
}

// The report of a download that got no answer.
std::string downloadUnanswered(const std::string& prompt, const std::string& file) {
  return "tftp 0x80060000 " + file + "\r\nLoading: T T T T T T T T T T \r\n" +
         "Retry count exceeded; starting again\r\n" + prompt + "> ";
}

TEST_F(FlashTest, FailedStepSaysWhereTheAttemptStopped) {
  const std::vector<std::string> upToOldPrompt = {replies::linuxShell(), replies::oldBanner(),
                                                  replies::prompt("ab12")};
  const std::vector<std::string> upToSystemImage = {
      replies::linuxShell(), replies::installedBanner(), replies::prompt("kestrel"),
      replies::addressesSet("10.0.0.5", "10.0.0.24", "kestrel")};
  const auto with = [](std::vector<std::string> script, const std::vector<std::string>& more) {
    script.insert(script.end(), more.begin(), more.end());
    return script;
  };
  const std::string tried[][2] = {{"10.0.0.5", "10.0.0.24"},
                                  {"172.16.0.3", "172.16.0.24"},
                                  {"10.0.0.5", "10.0.0.24"},
                                  {"172.16.0.3", "172.16.0.24"}};
  std::vector<std::string> fourPings = {replies::linuxShell(), replies::installedBanner(),
                                        replies::prompt("kestrel")};
  for (const auto& [server, ip] : tried) {
    fourPings.push_back(replies::pingFails(server, ip, "kestrel"));
  }
  const struct {
    const char* name;
    std::vector<std::string> script;
    FlashStep step;
    const char* server;
    const char* ip;
    std::string image;
    std::string boardLine = "";  // set: U-Boot stated the error; no time-out
  } cases[] = {
      {"the bootloader's download of the wrong size",
       with(upToOldPrompt,
            {replies::addressesSet("10.0.0.5", "10.0.0.24", "ab12"),
             replies::bootloaderWritten("ab12", kBootloaderName, 1, kBootloaderCrc)[0]}),
       FlashStep::bootloaderDownload, "10.0.0.5", "10.0.0.24", kBootloaderName},
      {"the bootloader batch before its download",
       with(upToOldPrompt, {replies::addressesSet("10.0.0.5", "10.0.0.24", "ab12"), ""}),
       FlashStep::other, "10.0.0.5", "10.0.0.24", ""},
      {"the system image's download",
       with(upToSystemImage, {"printenv board\r\nboard=Zel\r\nkestrel> " +
                              downloadUnanswered("kestrel", kSystemImageName)}),
       FlashStep::systemDownload, "10.0.0.5", "10.0.0.24", kSystemImageName,
       "Retry count exceeded; starting again"},
      {"the board name", with(upToSystemImage, {"printenv board\r\nkestrel> "}), FlashStep::other,
       "10.0.0.5", "10.0.0.24", ""},
      {"four pings", fourPings, FlashStep::ping, "172.16.0.3", "172.16.0.24", "",
       "ping failed; host 172.16.0.3 is not alive"},
      {"a download the server refused",
       with(upToSystemImage,
            {"printenv board\r\nboard=Zel\r\nkestrel> tftp 0x80060000 " + kSystemImageName +
             "\r\nUsing eth0 device\r\nLoading: *\r\nTFTP error: 'File not found' (1)\r\n"
             "Starting again\r\n\r\nkestrel> "}),
       FlashStep::systemDownload, "10.0.0.5", "10.0.0.24", kSystemImageName,
       "TFTP error: 'File not found' (1)"},
      {"a download on the addresses a failed ping moved to",
       {replies::linuxShell(), replies::installedBanner(), replies::prompt("kestrel"),
        replies::pingFails("10.0.0.5", "10.0.0.24", "kestrel"),
        replies::addressesSet("172.16.0.3", "172.16.0.24", "kestrel"),
        "printenv board\r\nboard=Zel\r\nkestrel> " +
            downloadUnanswered("kestrel", kSystemImageName)},
       FlashStep::systemDownload,
       "172.16.0.3",
       "172.16.0.24",
       kSystemImageName,
       "Retry count exceeded; starting again"},
  };
  for (const auto& c : cases) {
    replaceBootloader = false;  // an old bootloader's case switches it on
    test::ScriptedExpecter board(c.script);
    const auto before = std::chrono::steady_clock::now();

    FlashRecord rec;

    const FlashResult result = flash(board, settings(), host, rec);

    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.failed.step, c.step) << c.name;
    EXPECT_EQ(result.failed.timedOut, c.boardLine.empty()) << c.name;
    EXPECT_EQ(result.failed.boardLine, c.boardLine) << c.name;
    EXPECT_GE(result.failed.started, before) << c.name;
    EXPECT_EQ(result.failed.serverIp, c.server) << c.name;
    EXPECT_EQ(result.failed.boardIp, c.ip) << c.name;
    EXPECT_EQ(result.failed.image.name, c.image) << c.name;
  }
}

// Each failed ping has its hint at once, before discovery moves on or finds no address left.
TEST_F(FlashTest, FailedPingHintComesBeforeDiscoveryMovesOn) {
  const std::string hint10 =
      "hint: the board at 10.0.0.24 got no answer to its ping from this computer at 10.0.0.5 (it "
      "said \"ping failed; host 10.0.0.5 is not alive\"): check the cable, that both are on one "
      "network, and that no firewall here drops pings.";
  Output together(printedText);
  host.err = &together;
  exp.then(replies::linuxShell());
  exp.then(replies::installedBanner());
  exp.then(replies::prompt("kestrel"));
  exp.then(replies::pingFails("10.0.0.5", "10.0.0.24", "kestrel"));
  exp.then(replies::addressesSet("172.16.0.3", "172.16.0.24", "kestrel"));
  exp.then(replies::systemWritten("Zel", kSystemImageName, kSystemImageSize, kSystemImageCrc));

  ASSERT_TRUE(flash(exp, settings(), host, record).ok());
  EXPECT_THAT(lines(),
              ElementsAre("Rebooting the board", "Using stop command: hover", "Got shell: kestrel",
                          "Setting up IP addresses", hint10, "Flashing sysupgrade image"));

  interfaces.entries.pop_back();  // only 10.0.0.5 is left
  printedText.str("");
  exp = test::ScriptedExpecter({replies::linuxShell(), replies::installedBanner(),
                                replies::prompt("kestrel"),
                                replies::pingFails("10.0.0.5", "10.0.0.24", "kestrel")});
  EXPECT_TRUE(flash(exp, settings(), host, record).noAddressLeft);
  EXPECT_EQ(lines().back(), hint10);
}

// U-Boot states these errors at once: each ends its step then, with the board's line in the
// error, and the record shows what the erase left. Neither a refused erase nor a protection
// warning lets a cp.b go out.
TEST_F(FlashTest, BoardErrorsEndTheirStepAtOnceWithTheBoardsLine) {
  const std::string named = "printenv board\r\nboard=Zel\r\nkestrel> ";
  const std::string downloaded =
      named + replies::download(kSystemImageName, kSystemImageSize) +
      replies::downloadChecked("kestrel", kSystemImageSize, kSystemImageCrc);
  const std::string erase = "kestrel> erase 0x9f050000 +0x6a0004\r\n";
  const std::string erased = downloaded + erase + "\r\n....... Erased 107 sectors\r\n" +
                             "kestrel> printenv serverip\r\nserverip=10.0.0.5\r\nkestrel> "
                             "cp.b $fileaddr 0x9f050000 $filesize\r\n";
  const struct {
    const char* name;
    std::string said;
    std::string line;     // the board's line the error quotes
    std::string command;  // what it answered
    FlashStep step;
    RegionState system;
  } cases[] = {
      {"a refused download",
       named + "tftp 0x80060000 " + kSystemImageName +
           "\r\nUsing eth0 device\r\nLoading: *\b\r\nTFTP error: 'File not found' (1)\r\n"
           "Not retrying...\r\nkestrel> ",
       "TFTP error: 'File not found' (1)", "tftp 0x80060000 " + kSystemImageName,
       FlashStep::systemDownload, RegionState::asFound},
      {"an erase beyond the flash",
       downloaded + erase +
           "Error: end address (0x9fffffff) not in flash!\r\nBad address format\r\n",
       "Error: end address (0x9fffffff) not in flash!", "erase 0x9f050000 +0x6a0004",
       FlashStep::other, RegionState::asFound},
      {"an erase without the command",
       downloaded + erase + "Unknown command 'erase' - try 'help'\r\n",
       "Unknown command 'erase' - try 'help'", "erase 0x9f050000 +0x6a0004", FlashStep::other,
       RegionState::asFound},
      {"every sector of the range protected",
       downloaded + erase +
           "- Warning: 107 protected sectors will not be erased!\r\n done\r\n"
           "Erased 107 sectors\r\nkestrel> ",
       "- Warning: 107 protected sectors will not be erased!", "erase 0x9f050000 +0x6a0004",
       FlashStep::other, RegionState::asFound},
      {"some sectors of the range protected",
       downloaded + erase +
           "- Warning: 1 protected sectors will not be erased!\r\n...... done\r\n"
           "Erased 107 sectors\r\nkestrel> ",
       "- Warning: 1 protected sectors will not be erased!", "erase 0x9f050000 +0x6a0004",
       FlashStep::other, RegionState::beingWritten},
      {"a copy onto unerased flash", erased + "Copy to Flash... Flash not Erased\r\nkestrel> ",
       "Copy to Flash... Flash not Erased", "cp.b $fileaddr 0x9f050000 $filesize", FlashStep::other,
       RegionState::beingWritten},
      {"a copy onto protected sectors",
       erased + "Copy to Flash... Can't write to protected Flash sectors\r\nkestrel> ",
       "Copy to Flash... Can't write to protected Flash sectors",
       "cp.b $fileaddr 0x9f050000 $filesize", FlashStep::other, RegionState::beingWritten},
      {"a copy that timed out",
       erased + "Copy to Flash... Flash buffer write timeout at address 9f060000 data 0\r\n"
                "Timeout writing to Flash\r\nkestrel> ",
       "Timeout writing to Flash", "cp.b $fileaddr 0x9f050000 $filesize", FlashStep::other,
       RegionState::beingWritten},
  };
  for (const auto& c : cases) {
    FlashRecord rec;
    test::ScriptedExpecter board(
        {replies::linuxShell(), replies::installedBanner(), replies::prompt("kestrel"),
         replies::addressesSet("10.0.0.5", "10.0.0.24", "kestrel"), c.said});
    std::ostringstream hinted;
    Output err(hinted);
    Host quiet{out, interfaces, test::kNoPauses};
    quiet.err = &err;

    const FlashResult result = flash(board, settings(), quiet, rec);

    ASSERT_FALSE(result.ok()) << c.name;
    const std::string prefix =
        c.line.starts_with("- Warning") ? "the board protects this flash: " : "";
    EXPECT_EQ(result.err->text(),
              prefix + "U-Boot answered \"" + c.line + "\" to \"" + c.command + "\"")
        << c.name;
    EXPECT_FALSE(result.err->isTimeout()) << c.name;
    EXPECT_EQ(result.failed.step, c.step) << c.name;
    EXPECT_EQ(result.failed.boardLine, c.line) << c.name;
    EXPECT_EQ(rec.state(Region::systemImage), c.system) << c.name;
    const bool copied = std::count(board.sent().begin(), board.sent().end(),
                                   "cp.b $fileaddr 0x9f050000 $filesize\n") > 0;
    EXPECT_EQ(copied, c.command.starts_with("cp.b")) << c.name;
  }
}

// A protection warning over the bootloader's erase: with all four sectors protected the old
// bootloader was never touched and nothing is half-written; with fewer, part of it was erased.
TEST_F(FlashTest, ProtectedBootloaderSectorsDecideWhetherItIsHalfWritten) {
  for (const int protectedSectors : {4, 1}) {
    FlashRecord rec;
    const auto written =
        replies::bootloaderWritten("ab12", kBootloaderName, kBootloaderSize, kBootloaderCrc);
    std::string write = written[2];
    write = write.substr(0, write.find("\r\n\r\n.... Erased")) +
            fmt::format(
                "\r\n- Warning: {} protected sectors will not be erased!\r\n done\r\n"
                "Erased 4 sectors\r\nab12> ",
                protectedSectors);
    test::ScriptedExpecter board(
        {replies::linuxShell(), replies::oldBanner(), replies::prompt("ab12"),
         replies::addressesSet("10.0.0.5", "10.0.0.24", "ab12"), written[0], written[1], write});
    const Host quiet{out, interfaces, test::kNoPauses};

    const FlashResult result = flash(board, settings(), quiet, rec);

    ASSERT_FALSE(result.ok()) << protectedSectors;
    EXPECT_THAT(result.err->text(), ::testing::StartsWith("the board protects this flash"));
    EXPECT_EQ(rec.beingWrittenByThisRun(Region::bootloader), protectedSectors < 4)
        << protectedSectors;
    EXPECT_THAT(board.sent(), Not(Contains("cp.b $fileaddr 0x9f000000 $filesize\n")));
  }
}

// A download's retry count and its time-out marks are no failure: U-Boot goes on by itself.
TEST_F(FlashTest, DownloadRetriesAreNoFailure) {
  scriptInstalledUpToSystemImage();
  auto system = replies::systemWritten("Zel", kSystemImageName, kSystemImageSize, kSystemImageCrc);
  const std::string retried =
      "Loading: T T T T T T T T T T \r\nRetry count exceeded; starting "
      "again\r\nUsing eth0 device\r\nLoading: ####";
  system[0].replace(system[0].find("Loading: "), std::string("Loading: ").size(), retried);
  exp.then(system);

  const FlashResult result = flash(exp, settings(), host, record);

  EXPECT_TRUE(result.ok()) << result.err->text();
}

// The hand-over to the new system in each form a bootloader prints it.
TEST_F(FlashTest, HandOverIsAnyOfItsForms) {
  for (const char* said : {"## Transferring control to Linux (at address 80060000) ...\r\n",
                           "\r\nStarting kernel ...\r\n\r\n",
                           "[    0.000000] Linux version 4.4.92 (builder@zel)\r\n"}) {
    FlashRecord rec;
    auto system =
        replies::systemWritten("Zel", kSystemImageName, kSystemImageSize, kSystemImageCrc);
    system[2] = std::string("reset\r\n\r\nU-Boot 2016.09\r\n") + said;
    test::ScriptedExpecter board({replies::linuxShell(), replies::installedBanner(),
                                  replies::prompt("kestrel"),
                                  replies::addressesSet("10.0.0.5", "10.0.0.24", "kestrel")});
    board.then(system);
    const Host quiet{out, interfaces, test::kNoPauses};

    const FlashResult result = flash(board, settings(), quiet, rec);

    EXPECT_TRUE(result.ok()) << said;
  }
}

// The note for the next run is written before the erase goes out: the record changes as the
// erase's send begins.
TEST_F(FlashTest, RecordChangesBeforeTheEraseIsSent) {
  std::vector<std::pair<std::size_t, bool>> changes;  // sends so far, bootloader being written
  test::ScriptedExpecter board;
  FlashRecord rec([&](const FlashRecord& r) {
    changes.emplace_back(board.sent().size(), r.beingWritten(Region::bootloader));
  });
  board.then({replies::linuxShell(), replies::oldBanner(), replies::prompt("ab12"),
              replies::addressesSet("10.0.0.5", "10.0.0.24", "ab12")});
  board.then(replies::bootloaderWritten("ab12", kBootloaderName, kBootloaderSize, kBootloaderCrc));
  const Host quiet{out, interfaces, test::kNoPauses};

  (void)flash(board, settings(), quiet, rec);  // ends after the environment's erase

  const auto erase =
      std::find(board.sent().begin(), board.sent().end(), "erase 0x9f000000 +0x40000\n");
  ASSERT_NE(erase, board.sent().end());
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes[0],
            std::make_pair(static_cast<std::size_t>(erase - board.sent().begin()), true));
  EXPECT_FALSE(rec.beingWritten(Region::bootloader)) << "read back whole";
  EXPECT_TRUE(rec.beingWritten(Region::environment)) << "erased, the name not saved";
}

// The system image's download check, erase length and read-back length for several sizes.
TEST(SystemImageNumbers, EraseAndReadBackLengthsAreTheExactSizeInLowerCaseHex) {
  struct {
    std::int64_t size;
    const char* erase;
    const char* check;
  } cases[] = {
      {1, "erase 0x9f050000 +0x1\n", "crc32 0x9f050000 0x1\n"},
      {65536, "erase 0x9f050000 +0x10000\n", "crc32 0x9f050000 0x10000\n"},
      {65537, "erase 0x9f050000 +0x10001\n", "crc32 0x9f050000 0x10001\n"},
      {6946820, "erase 0x9f050000 +0x6a0004\n", "crc32 0x9f050000 0x6a0004\n"},
      {0xabcdef, "erase 0x9f050000 +0xabcdef\n", "crc32 0x9f050000 0xabcdef\n"},
  };
  for (const auto& c : cases) {
    const ImageFile image{"image.bin", c.size, 0};
    const BatchTable table = systemImageBatch(kBoardFlash, "Zel", image);
    EXPECT_EQ(table.steps[6].text, c.erase) << c.size;
    EXPECT_EQ(table.steps[3].text, "Bytes transferred = " + std::to_string(c.size) + "[^0-9]");
    EXPECT_EQ(systemImageCheckBatch(kBoardFlash, image).steps[0].text, c.check) << c.size;
  }
}

// The tables take every address, length, sector count and the installed prompt from the flash
// map they are given: here a machine with its flash at 0xbe000000 and another prompt.
TEST(FlashMapTables, FollowTheMapTheyAreGiven) {
  const FlashMap other{.loadAddress = 0x81000000,
                       .flashBase = 0xbe000000,
                       .sectorSize = 0x10000,
                       .bootloader = {0xbe100000, 0x20000},
                       .environment = {0xbe120000, 0x10000},
                       .systemImage = 0xbe130000,
                       .installedPrompt = "maltael # "};
  const ImageFile image{"image.bin", 1500, 0};
  std::vector<std::string> write;
  for (const Step& step : bootloaderWriteBatch(other, "maltael # ", image).steps) {
    write.push_back(step.text);
  }
  EXPECT_THAT(write, ElementsAre("printenv ipaddr\n", "maltael # ", "tftp 0x81000000 image.bin\n",
                                 "Bytes transferred = 1500[^0-9]", "crc32 $fileaddr $filesize\n",
                                 "(?:==>|(?i:crc32 for)[^\n]*?[=:]) *(?:0x)?(?i:00000000)"));
  std::vector<std::string> erase;
  for (const Step& step : bootloaderEraseBatch(other).steps) {
    erase.push_back(step.text);
  }
  EXPECT_THAT(erase, ElementsAre("erase 0xbe100000 +0x20000\n", "Erased 2 sectors",
                                 "cp.b $fileaddr 0xbe100000 $filesize\n", "done"));
  EXPECT_EQ(bootloaderCheckBatch(other, "maltael # ", image).steps[0].text,
            "crc32 0xbe100000 0x5dc\n");
  EXPECT_EQ(environmentEraseBatch(other).steps[0].text, "erase 0xbe120000 +0x10000\n");
  EXPECT_EQ(environmentEraseBatch(other).steps[1].text, "Erased 1 sectors");
  const BatchTable system = systemImageBatch(other, "Zel", image);
  EXPECT_EQ(system.steps[2].text, "tftp 0x81000000 image.bin\n");
  EXPECT_EQ(system.steps[4].text, "crc32 $fileaddr $filesize\n");
  EXPECT_EQ(system.steps[6].text, "erase 0xbe130000 +0x5dc\n");
  EXPECT_EQ(system.steps[9].text, "maltael # ");
  EXPECT_EQ(system.steps[10].text, "cp.b $fileaddr 0xbe130000 $filesize\n");
  EXPECT_EQ(systemImageCheckBatch(other, image).steps[0].text, "crc32 0xbe130000 0x5dc\n");
  EXPECT_EQ(boardNameBatch(other, "Zel").steps[1].text, "maltael # ");
  EXPECT_EQ(installedBootloaderBatch(other, "stop", "Zel").steps[1].text, "maltael # ");
}

// What the read-back's pattern takes from the board: the checksum U-Boot prints.
TEST(FlashCheck, PatternTakesTheChecksumOrTheMissingCommand) {
  struct {
    const char* said;
    bool matches;
    const char* checksum;
  } cases[] = {
      {"CRC32 for 9f000000 ... 9f02ffff ==> 1a2b3c4d\r\n", true, "1a2b3c4d"},
      {"CRC32 for 9f000000 ... 9f02ffff ==> 0x1A2B3C4D\r\n", true, "1A2B3C4D"},
      {"Unknown command 'crc32' - try 'help'\r\n", false, ""},    // the step's other answer
      {"CRC32 for 9f000000 ... 9f02ffff ==> 1a2b3c", false, ""},  // the rest still on its way
      {"crc32 0x9f000000 0x30000\r\n", false, ""},
      // Other builds' forms.
      {"CRC32 for 9f000000 ... 9f02ffff: 0x1a2b3c4d\r\n", true, "1a2b3c4d"},
      {"CRC32 for 9f000000 ... 9f02ffff = 1a2b3c4d\r\n", true, "1a2b3c4d"},
      {"crc32 for 9f000000 ... 9f02ffff ==> 1a2b3c4d\r\n", true, "1a2b3c4d"},
      {"Load address: 0x80060000\r\n", false, ""},
  };
  const RE2 re(kFlashCheckPattern);
  ASSERT_TRUE(re.ok());
  for (const auto& c : cases) {
    std::string checksum;
    EXPECT_EQ(RE2::PartialMatch(c.said, re, &checksum), c.matches) << c.said;
    EXPECT_EQ(checksum, c.checksum) << c.said;
  }
}

TEST(DownloadCheck, SizeMatchesOnlyWhenNoFurtherDigitFollows) {
  struct {
    std::int64_t size;
    const char* said;
    bool matches;
  } cases[] = {
      {694682, "Bytes transferred = 694682 (a99a hex)\r\n", true},
      {694682, "Bytes transferred = 694682\r\n", true},
      {694682, "Bytes transferred = 6946820 (6a0004 hex)\r\n", false},
      {694682, "Bytes transferred = 1694682 (19da9a hex)\r\n", false},
      {694682, "Bytes transferred = 694682", false},  // the rest may still be on its way
      {6946820, "Bytes transferred = 6946820 (6a0004 hex)\r\n", true},
      {6946820, "Bytes transferred = 694682 (a99a hex)\r\n", false},
  };
  for (const auto& c : cases) {
    const RE2 re(bytesTransferredPattern(c.size));
    ASSERT_TRUE(re.ok());
    EXPECT_EQ(RE2::PartialMatch(c.said, re), c.matches) << c.size << " in " << c.said;
  }
}

TEST(InstalledBootloader, StopStringIsAShortLowerCaseWord) {
  EXPECT_TRUE(RE2::FullMatch(kStopString, "[a-z]{2,8}"));
}

}  // namespace
}  // namespace zel::flashing
