// The real avrdude, laid out beside a program as it ships, programs the simulated board's AVR109
// bootloader over a pseudo-terminal through program(); so does the Windows avrdude we ship, run
// by Wine, through a COM port of the Wine prefix.
#include <algorithm>
#include <cstdlib>
#include <future>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "bundle.h"
#include "sim/avr109.h"
#include "upload/upload.h"
#include "wine.h"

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

// The bootloader left after a programming and holds `image`; past it, the rest of its last page
// and everything after keep the old sketch, all bytes `oldSketch`.
void expectProgrammed(Leaving& leaving, const sim::Avr109Bootloader& bootloader,
                      const std::vector<std::uint8_t>& image, std::uint8_t oldSketch) {
  ASSERT_EQ(leaving.future.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(leaving.future.get());
  const std::vector<std::uint8_t> flash = bootloader.flash();
  ASSERT_EQ(flash.size(), kFlashSize);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_TRUE(std::all_of(flash.begin() + static_cast<std::ptrdiff_t>(image.size()), flash.end(),
                          [&](std::uint8_t b) { return b == oldSketch; }));
}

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

  expectProgrammed(leaving, **bootloader, image, 0x5a);
  EXPECT_EQ(text.str(), "Flashing with command:" + tooling.tool.string() + " -C" +
                            tooling.configuration + " -v -patmega32u4 -cavr109 -P" +
                            (*bootloader)->portName() +
                            " -b57600 -D -Uflash:w:" + tooling.sketch.string() + ":i\n");
}

// ZEL_WINE names Wine's loader (wine64) and ZEL_WINDOWS_AVRDUDE the Windows avrdude.exe, with
// etc/avrdude.conf beside its bin/ as in the release. WINEPREFIX, when set, is the Wine prefix to
// use; without it the test makes one, which takes Wine several seconds.
TEST(Avrdude, WindowsAvrdudeUnderWineProgramsTheSimulatedBootloader) {
  const char* wine = std::getenv("ZEL_WINE");
  const char* avrdude = std::getenv("ZEL_WINDOWS_AVRDUDE");
  if (wine == nullptr || *wine == '\0' || avrdude == nullptr || *avrdude == '\0') {
    GTEST_SKIP() << "ZEL_WINE and ZEL_WINDOWS_AVRDUDE do not name Wine and a Windows avrdude";
  }
  // Named but missing is a broken set-up, not an absent tool.
  const fs::path tool = avrdude;
  const fs::path configuration = tool.parent_path().parent_path() / "etc" / "avrdude.conf";
  for (const fs::path& file : {fs::path(wine), tool, configuration}) {
    ASSERT_TRUE(fs::exists(file)) << file << " is missing";
  }
  test::TempDir execDir;
  const std::vector<std::uint8_t> image = test::sketchImage(5000);
  test::layOutAvrdude(execDir.path(), image, tool, configuration);
  auto prefix = test::WinePrefix::open(wine);
  ASSERT_TRUE(prefix.has_value()) << prefix.error().text();

  // Started once Wine is set up, so that its idle time is not spent on the set-up.
  Leaving leaving;
  auto bootloader = sim::Avr109Bootloader::start(std::vector<std::uint8_t>(kFlashSize, 0x5a), 30s,
                                                 leaving.handler());
  ASSERT_TRUE(bootloader.has_value()) << bootloader.error().text();
  auto port = test::WineComPort::link(**prefix, (*bootloader)->portName());
  ASSERT_TRUE(port.has_value()) << port.error().text();

  // The arguments zelflash gives on Windows: paths with a drive letter (which avrdude must tell
  // from the colons of -U) and the port's COM name. Windows reads the '/' between their folders
  // here as it reads a backslash.
  auto windowsDir = (*prefix)->windowsPath(execDir.path());
  ASSERT_TRUE(windowsDir.has_value()) << windowsDir.error().text();
  const Tooling tooling = toolingIn(*windowsDir);
  std::vector<std::string> args = {tooling.tool.string() + ".exe"};
  std::ranges::move(programArguments(tooling, port->name()), std::back_inserter(args));
  const fs::path log = execDir.path() / "avrdude.log";
  auto status = (*prefix)->run(args, log, 120s);
  ASSERT_TRUE(status.has_value()) << status.error().text() << "\n" << test::readText(log);
  ASSERT_EQ(*status, 0) << test::readText(log);

  expectProgrammed(leaving, **bootloader, image, 0x5a);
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
