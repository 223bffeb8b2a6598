// The real avrdude, laid out beside a program as it ships, programs the simulated board's AVR109
// bootloader over a pseudo-terminal through program().
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "bundle.h"
#include "sim/avr109.h"
#include "upload/upload.h"

namespace zel::upload {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t kFlashSize = 32 * 1024;

// Waits for the bootloader to leave and tells whether it was programmed.
struct Leaving {
  std::promise<bool> left;
  std::future<bool> future = left.get_future();
  sim::Avr109Bootloader::LeaveHandler handler() {
    return [this](bool programmed) { left.set_value(programmed); };
  }
};

TEST(Avrdude, ProgramsTheSimulatedBootloader) {
  if (!fs::exists(test::kSystemAvrdude) || !fs::exists(test::kSystemAvrdudeConf)) {
    GTEST_SKIP() << "avrdude is not installed";
  }
  test::TempDir execDir;
  // A few kilobytes, ending inside a page, over an old sketch.
  const std::vector<std::uint8_t> image = test::sketchImage(5000);
  test::layOutAvrdude(execDir.path(), image);
  const std::vector<std::uint8_t> oldSketch(kFlashSize, 0x5a);

  Leaving leaving;
  auto bootloader = sim::Avr109Bootloader::start(oldSketch, 10s, leaving.handler());
  ASSERT_TRUE(bootloader.has_value()) << bootloader.error().text();

  std::ostringstream text;
  Output out(text);
  auto processes = platform::makeProcesses();
  if (!processes) {
    GTEST_SKIP() << "this system has no process facility";
  }
  const Tooling tooling = toolingIn(execDir.path());
  std::vector<std::string> args = programArguments(tooling, (*bootloader)->portName());
  auto ran = program(out, *processes, tooling.tool.string(), args);
  ASSERT_TRUE(ran.has_value()) << ran.error().text();

  ASSERT_EQ(leaving.future.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(leaving.future.get());
  const std::vector<std::uint8_t> flash = (*bootloader)->flash();
  ASSERT_EQ(flash.size(), kFlashSize);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  // Past the image, the rest of its last page and everything after keep the old sketch.
  EXPECT_TRUE(std::all_of(flash.begin() + static_cast<std::ptrdiff_t>(image.size()), flash.end(),
                          [](std::uint8_t b) { return b == 0x5a; }));
  EXPECT_EQ(text.str(), "Flashing with command:" + tooling.tool.string() + " -C" +
                            tooling.configuration + " -v -patmega32u4 -cavr109 -P" +
                            (*bootloader)->portName() +
                            " -b57600 -D -Uflash:w:" + tooling.FWName.string() + ":i\n");
}

TEST(Avrdude, BootloaderNobodyTalksToStartsTheOldSketch) {
  Leaving leaving;
  const std::vector<std::uint8_t> oldSketch(kFlashSize, 0x5a);
  auto bootloader = sim::Avr109Bootloader::start(oldSketch, 100ms, leaving.handler());
  ASSERT_TRUE(bootloader.has_value()) << bootloader.error().text();
  ASSERT_EQ(leaving.future.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(leaving.future.get());
  EXPECT_EQ((*bootloader)->flash(), oldSketch);
}

TEST(Avrdude, BootloaderDestroyedWhileWaiting) {
  auto bootloader = sim::Avr109Bootloader::start(std::vector<std::uint8_t>(kFlashSize, 0xff), 60s,
                                                 [](bool) { ADD_FAILURE() << "left"; });
  ASSERT_TRUE(bootloader.has_value()) << bootloader.error().text();
  EXPECT_TRUE(fs::exists((*bootloader)->portName()));
  bootloader->reset();
}

}  // namespace
}  // namespace zel::upload
