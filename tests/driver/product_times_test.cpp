// Every wait of an update at the product's pace, against the table in docs/architecture.md.
// The tests run whole updates at a tenth of the pace; this table keeps the product's own times
// from drifting with them.
#include <chrono>
#include <string>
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

struct ProductTime {
  const char* wait;
  nanoseconds inCode;
  nanoseconds product;
};

TEST(ProductTimes, AreTheTablesTimes) {
  using namespace flashing;
  const ImageFile image{"image.bin", 4096, 0};
  const ProductTime times[] = {
      {"the file server's trial run", fileserver::kTrialRun, 1s},
      // Sketch programming.
      {"the 1200-baud touch's hold", upload::kTouchHold, 200ms},
      {"a poll of the port list", upload::kPollInterval, 100ms},
      {"the pause after a port is found", upload::kFoundPause, 500ms},
      {"the wait for the bootloader's port", upload::kResetTimeout, 10s},
      {"the pause before the programming tool", upload::kBeforeProgramming, 1s},
      {"the programming tool's limit", upload::kToolTimeLimit, 3min},
      {"the wait for the sketch's port", upload::kSketchTimeout, 5s},
      // The expect session on the board's console.
      {"an expectation that names no time-out", driver::kSessionTimeout, 10s},
      {"the session's periodic drain", driver::kSessionCheckInterval, 100ms},
      {"the pause before each step of a batch", expect::kDefaultStepPause, 100ms},
      // The board dialogue's batches.
      {"reboot", rebootBatch().timeout, 5s},
      {"autoboot", autobootBatch().timeout, 20s},
      {"prompt check", promptCheckBatch("stop").timeout, 5s},
      {"address set-up", addressBatch("10.0.0.5", "10.0.0.24", "ab12>").timeout, 10s},
      {"bootloader write", bootloaderWriteBatch(kBoardFlash, "ab12>", image).timeout, 30s},
      {"bootloader read-back", bootloaderCheckBatch(kBoardFlash, "ab12>", image).timeout, 30s},
      {"environment erase and reset", environmentEraseBatch(kBoardFlash).timeout, 30s},
      {"the wake with an empty line", wakeBatch().timeout, 5s},
      {"listening to a board that may be writing its bootloader", listenBatch().timeout, 30s},
      {"the Ctrl-C after listening", interruptBatch().timeout, 5s},
      {"installed bootloader's countdown", installedCountdownBatch().timeout, 10s},
      {"installed bootloader's set-up",
       installedBootloaderBatch(kBoardFlash, "stop", "Zel").timeout, 10s},
      {"board name saved again", boardNameBatch(kBoardFlash, "Zel").timeout, 10s},
      {"system image write", systemImageBatch(kBoardFlash, "Zel", image).timeout, 90s},
      {"system image read-back", systemImageCheckBatch(kBoardFlash, image).timeout, 90s},
      {"boot into the new system", bootSystemBatch().timeout, 90s},
      // The dialogue's pauses.
      {"after the prompt name", kAfterPromptPause, 1s},
      {"before the bootloader's download", kBeforeBootloaderPause, 2s},
      {"after the reset into the new bootloader", kAfterBootloaderResetPause, 1s},
      {"before the system image", kBeforeSystemImagePause, 2s},
      {"the closing wait", kClosingWait, 10s},
  };
  for (const ProductTime& t : times) {
    EXPECT_EQ(t.inCode, t.product) << t.wait;
    // The product's pace leaves each as it is.
    EXPECT_EQ(platform::Pace()(t.inCode), t.product) << t.wait;
  }
}

TEST(Pace, ShortensEveryWaitAndItsPauses) {
  std::vector<nanoseconds> slept;
  const platform::Pace pace(10, [&](nanoseconds d) { slept.push_back(d); });
  EXPECT_EQ(pace(30s), 3s);
  EXPECT_EQ(pace(5s), 500ms) << "no rounding to whole seconds";
  EXPECT_EQ(pace(200ms), 20ms);
  pace.sleep(2s);
  EXPECT_EQ(slept, std::vector<nanoseconds>{200ms});
  EXPECT_EQ(platform::Pace(0)(1s), 1s) << "a divisor below 1 is the product's pace";
}

}  // namespace
}  // namespace zel
