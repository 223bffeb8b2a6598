// Every wait of an update at the product's pace, against the times table of docs/architecture.md,
// which the test reads. The tests run whole updates at a tenth of the pace; this keeps the
// product's own times from drifting with them, and the page from drifting from the code.
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "driver/run.h"
#include "expect/session.h"
#include "fileserver/file_server.h"
#include "flashing/batches.h"
#include "flashing/flash.h"
#include "platform/pace.h"
#include "upload/reset.h"
#include "upload/upload.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// One wait as the code has it. The name serves the failure messages; the pairing with the page
// goes by position.
struct ProductTime {
  const char* wait;
  nanoseconds inCode;
};

// A time as the page writes it: "200 ms", "5 s", "3 min".
std::optional<nanoseconds> timeOf(std::string_view text) {
  // For "200 ms" the blank is at 3: "200" becomes the count and "ms" the unit. Text without a
  // blank is no time.
  const auto blank = text.find(' ');
  if (blank == std::string_view::npos) {
    return std::nullopt;
  }
  const long long n = std::stoll(std::string(text.substr(0, blank)));
  const std::string_view unit = text.substr(blank + 1);
  if (unit == "ms") {
    return std::chrono::milliseconds(n);
  }
  if (unit == "s") {
    return std::chrono::seconds(n);
  }
  if (unit == "min") {
    return std::chrono::minutes(n);
  }
  return std::nullopt;
}

// Cuts text wherever by occurs: "a; b" cut by "; " gives "a" and "b". Text without the separator
// comes back as one part, so the result is never empty. by itself must not be empty: find would
// match at 0 without end.
std::vector<std::string> split(std::string_view text, std::string_view by) {
  std::vector<std::string> parts;
  for (auto at = text.find(by); at != std::string_view::npos; at = text.find(by)) {
    parts.emplace_back(text.substr(0, at));
    text.remove_prefix(at + by.size());
  }
  parts.emplace_back(text);
  return parts;
}

// The page's waits with their times, in its order. A row names its waits joined by "; " with
// as many times, or joined by ", " with one time for each ("30 s each").
std::vector<std::pair<std::string, nanoseconds>> pageTimes(std::istream& page) {
  std::vector<std::pair<std::string, nanoseconds>> times;
  std::string line;
  bool inTable = false;
  while (std::getline(page, line)) {
    // The header is matched to the letter and what stands before it is skipped. If the page words
    // it differently, no time is read and the count in the test below does not fit.
    if (line == "| wait | product time |") {
      inTable = true;
      continue;
    }
    if (!inTable || line.starts_with("|---")) {
      continue;
    }
    // The first line that is no row ends the reading, so later tables on the page are not taken
    // in.
    if (!line.starts_with("| ")) {
      break;
    }
    // For "| a; b | 200 ms; 5 s |" the leading "| " is dropped and the cells are "a; b" and "200
    // ms; 5 s |"; the closing " |" is cut off below.
    const std::vector<std::string> cells = split(std::string_view(line).substr(2), " | ");
    if (cells.size() != 2 || !cells[1].ends_with(" |")) {
      // ADD_FAILURE marks the test as failed but lets the reading go on, so one run can name
      // several bad rows. It also works in a function that returns a value, which the ASSERT
      // macros do not.
      ADD_FAILURE() << "not a row of two cells: " << line;
      continue;
    }
    std::string timeCell = cells[1].substr(0, cells[1].size() - 2);
    const bool each = timeCell.ends_with(" each");
    if (each) {
      // Drops the 5 characters of " each": "30 s each" becomes "30 s".
      timeCell.resize(timeCell.size() - 5);
    }
    const std::vector<std::string> waits = split(cells[0], each ? ", " : "; ");
    const std::vector<std::string> values = split(timeCell, "; ");
    if (!each && values.size() != waits.size()) {
      ADD_FAILURE() << "as many times as waits: " << line;
      continue;
    }
    for (std::size_t i = 0; i < waits.size(); ++i) {
      // With "each" the single time at index 0 goes to every wait of the row; otherwise wait i
      // takes time i, which exists because the counts were compared above.
      const std::optional<nanoseconds> t = timeOf(values[each ? 0 : i]);
      if (!t) {
        ADD_FAILURE() << "no time: " << line;
        continue;
      }
      times.emplace_back(waits[i], *t);
    }
  }
  return times;
}

TEST(ProductTimes, AreTheTablesTimes) {
  using namespace flashing;
  const ImageFile image{"image.bin", 4096, 0};
  // Must stand in the page's order, since entry i here is compared with entry i there. The
  // arguments given to the batches just fill their parameters; what is read is the time-out.
  const ProductTime times[] = {
      {"the file server's trial run", fileserver::kTrialRun},
      // Sketch programming.
      {"the 1200-baud touch's hold", upload::kTouchHold},
      {"a poll of the port list", upload::kPollInterval},
      {"the pause after a port is found", upload::kFoundPause},
      {"the wait for the bootloader's port", upload::kResetTimeout},
      {"the pause before the programming tool", upload::kBeforeProgramming},
      {"the programming tool's limit", upload::kToolTimeLimit},
      {"the wait for the sketch's port", upload::kSketchTimeout},
      // The expect session on the board's console.
      {"an expectation that names no time-out", driver::kSessionTimeout},
      {"the session's periodic drain", driver::kSessionCheckInterval},
      {"the pause before each step of a batch", expect::kDefaultStepPause},
      // The board dialogue's batches.
      {"reboot", rebootBatch().timeout},
      {"autoboot", autobootBatch().timeout},
      {"prompt check", promptCheckBatch("stop").timeout},
      {"address set-up", addressBatch("10.0.0.5", "10.0.0.24", "ab12>").timeout},
      {"bootloader write", bootloaderWriteBatch(kBoardFlash, "ab12>", image).timeout},
      {"bootloader read-back", bootloaderCheckBatch(kBoardFlash, "ab12>", image).timeout},
      {"environment erase and reset", environmentEraseBatch(kBoardFlash).timeout},
      {"the wake with an empty line", wakeBatch().timeout},
      {"listening to a board that may be writing its bootloader", listenBatch().timeout},
      {"the Ctrl-C after listening", interruptBatch().timeout},
      {"installed bootloader's countdown", installedCountdownBatch().timeout},
      {"installed bootloader's set-up",
       installedBootloaderBatch(kBoardFlash, "stop", "Zel").timeout},
      {"board name saved again", boardNameBatch(kBoardFlash, "Zel").timeout},
      {"system image write", systemImageBatch(kBoardFlash, "Zel", image).timeout},
      {"system image read-back", systemImageCheckBatch(kBoardFlash, image).timeout},
      {"boot into the new system", bootSystemBatch().timeout},
      // The dialogue's pauses.
      {"after the prompt name", kAfterPromptPause},
      {"before the bootloader's download", kBeforeBootloaderPause},
      {"after the reset into the new bootloader", kAfterBootloaderResetPause},
      {"before the system image", kBeforeSystemImagePause},
      {"the closing wait", kClosingWait},
  };
  std::ifstream page(ZELFLASH_ARCHITECTURE_PAGE);
  // Without this, a page that did not open would read as an empty one and show up as a wrong
  // count.
  ASSERT_TRUE(page) << ZELFLASH_ARCHITECTURE_PAGE;
  const auto onPage = pageTimes(page);
  // A difference in length ends the test here, because the loop indexes times with the page's
  // count.
  ASSERT_EQ(onPage.size(), std::size(times)) << "the page's waits, in the code's order";
  for (std::size_t i = 0; i < onPage.size(); ++i) {
    const ProductTime& t = times[i];
    const auto& [wait, product] = onPage[i];
    EXPECT_EQ(t.inCode, product) << t.wait << " (the page's \"" << wait << "\")";
    // The product's pace leaves each as it is.
    EXPECT_EQ(platform::Pace()(t.inCode), product) << t.wait;
  }
}

TEST(Pace, ShortensEveryWaitAndItsPauses) {
  std::vector<nanoseconds> slept;
  // The second argument takes the place of the real sleep and notes the length, so the test does
  // not wait. It holds slept by reference, so slept is declared first.
  const platform::Pace pace(10, [&](nanoseconds d) { slept.push_back(d); });
  EXPECT_EQ(pace(30s), 3s);
  EXPECT_EQ(pace(5s), 500ms) << "no rounding to whole seconds";
  EXPECT_EQ(pace(200ms), 20ms);
  pace.sleep(2s);
  // 2 s at a tenth is 200 ms. That there is just one entry also shows that the three calls above
  // worked out a time without sleeping.
  EXPECT_EQ(slept, std::vector<nanoseconds>{200ms});
  EXPECT_EQ(platform::Pace(0)(1s), 1s) << "a divisor below 1 is the product's pace";
}

}  // namespace
}  // namespace zel
