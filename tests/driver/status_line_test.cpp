#include "driver/status_line.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_platform.h"
#include "support/scripted_terminal.h"

namespace zel::driver {
namespace {

using namespace std::chrono_literals;
using fileserver::TransferEnd;
using fileserver::TransferRecord;
using flashing::FlashWork;
using flashing::LongWait;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A fixed instant instead of the real clock keeps ages and speeds exact: 1024 bytes acknowledged
// over 2000ms always give 0.5 KiB/s.
const auto kNow = std::chrono::steady_clock::time_point{} + 1h;

// `ago` is how long before kNow the request came, and so the time the speed is averaged over. A
// size of -1 stands for a size not known yet, which drops the total and the percentage from the
// text.
TransferRecord transfer(std::string name, std::int64_t size, std::int64_t acknowledged,
                        std::chrono::milliseconds ago, TransferEnd end = TransferEnd::running) {
  TransferRecord t;
  t.filename = std::move(name);
  t.size = size;
  t.acknowledged = acknowledged;
  t.requested = kNow - ago;
  t.end = end;
  return t;
}

TransferRecord fromBoard(TransferRecord t) {
  t.fromBoard = true;
  return t;
}

TEST(StatusTextTest, TheLongWaitElseTheLastRunningDownloadElseNothing) {
  const LongWait erase{{FlashWork::Kind::erase, flashing::kSystemImagePart}, 90s};
  const LongWait write{{FlashWork::Kind::write, flashing::kBootloaderPart}, 30s};
  const struct {
    const char* name;
    std::vector<TransferRecord> transfers;
    std::optional<LongWait> wait;
    std::chrono::milliseconds waited;
    std::string shows;
  } cases[] = {
      {"nothing going on", {}, std::nullopt, 0ms, ""},
      {"a download",
       {transfer("u-boot-kestrel-lede.bin", 4096, 1024, 2000ms)},
       std::nullopt,
       0ms,
       "downloading 1024 of 4096 bytes (25%), 0.5 KiB/s: u-boot-kestrel-lede.bin"},
      {"a fast one",
       {transfer("a", 8 << 20, 3 << 20, 2000ms)},
       std::nullopt,
       0ms,
       "downloading 3145728 of 8388608 bytes (37%), 1.5 MiB/s: a"},
      {"the file's size not known yet",
       {transfer("a", -1, 0, 0ms)},
       std::nullopt,
       0ms,
       "downloading 0 bytes, 0.0 KiB/s: a"},
      {"only downloads that still run, the last of them",
       {transfer("a", 10, 5, 1000ms), transfer("b", 10, 10, 1000ms, TransferEnd::done),
        transfer("c", 10, 1, 1000ms), transfer("d", -1, 0, 1000ms, TransferEnd::refused)},
       std::nullopt,
       0ms,
       "downloading 1 of 10 bytes (10%), 0.0 KiB/s: c"},
      {"the board's last running download before others' later ones",
       {fromBoard(transfer("a", 10, 2, 1000ms)), fromBoard(transfer("b", 10, 3, 1000ms)),
        transfer("c", 10, 4, 1000ms)},
       std::nullopt,
       0ms,
       "downloading 3 of 10 bytes (30%), 0.0 KiB/s: b"},
      {"all ended", {transfer("b", 10, 10, 1000ms, TransferEnd::done)}, std::nullopt, 0ms, ""},
      {"an erase, whole seconds",
       {},
       erase,
       12700ms,
       "erasing flash (system image): 12 s, time-out 90 s"},
      {"a write over a download the board left",
       {transfer("a", 10, 5, 1000ms)},
       write,
       3000ms,
       "writing flash (bootloader): 3 s, time-out 30 s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statusText(c.transfers, c.wait, kNow - c.waited, kNow), c.shows) << c.name;
  }
}

TEST(StatusLineTest, NoneWhenStandardErrorIsNoTerminal) {
  test::ScriptedTerminal terminal;
  terminal.outIsTerminal = true;
  fileserver::Journal journal;
  EXPECT_EQ(StatusLine::make(terminal, journal), nullptr);
}

// Waits until `ok` holds; the ticker draws a few times a second.
bool eventually(const std::function<bool()>& ok) {
  // The condition is tested before the deadline in each round, so success returns at once and the
  // 20 s are spent only on a failure.
  for (auto deadline = std::chrono::steady_clock::now() + 20s; !ok();) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Uses the real clock, not kNow, because the live line is given no time by the test.
TransferRecord requestNow(std::string name) {
  TransferRecord t;
  t.filename = std::move(name);
  t.requested = std::chrono::steady_clock::now();
  return t;
}

TEST(StatusLineTest, ShowsTheUpdatesDownloadsAndLongWaitsOnStandardError) {
  test::ScriptedTerminal terminal;
  terminal.errIsTerminal = true;
  fileserver::Journal journal;
  // A request from before the attempts (the trial run's) is none of the line's business.
  (void)journal.begin(requestNow("earlier"));
  {
    auto status = StatusLine::make(terminal, journal);
    ASSERT_NE(status, nullptr);
    const std::size_t download = journal.begin(requestNow("image.bin"));
    journal.setSize(download, 4096);
    journal.acknowledged(download, 1024);
    ASSERT_TRUE(eventually([&] {
      return terminal.errors.text().find("downloading 1024 of 4096 bytes (25%)") !=
             std::string::npos;
    })) << terminal.errors.text();
    EXPECT_THAT(terminal.errors.text(), StartsWith("downloading 1024 of 4096 bytes (25%), "));
    EXPECT_THAT(terminal.errors.text(), EndsWith(": image.bin"));
    journal.finish(download, TransferEnd::done);

    // A wait shows at once, and goes when it ends.
    status->longWait(LongWait{{FlashWork::Kind::erase, flashing::kBootloaderPart}, 30s});
    EXPECT_THAT(terminal.errors.text(),
                HasSubstr("erasing flash (bootloader): 0 s, time-out 30 s"));
    status->longWait(std::nullopt);
    EXPECT_THAT(terminal.errors.text(), EndsWith(std::string("\r") + std::string(46, ' ') + "\r"));
    EXPECT_EQ(terminal.screen.text(), "");
  }
  EXPECT_THAT(terminal.errors.text(), Not(HasSubstr("earlier")));
}

}  // namespace
}  // namespace zel::driver
