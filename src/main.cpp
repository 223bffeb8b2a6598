// zelflash: re-flashes a Zel board over USB.
#include <string>
#include <system_error>
#include <vector>

#include "driver/run.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/paths.h"
#include "platform/platform.h"

// Builds the platform's parts and hands them to the driver, whose result becomes the exit code.
// The owners made here are locals of main, so the objects behind the Platform record last until
// run has returned.
int main(int argc, char** argv) {
  using namespace zel::platform;
  handleInterruptions();
  auto serial = makeSerialPorts();
  auto processes = makeProcesses();
  auto interfaces = makeNetworkInterfaces();
  auto terminal = makeTerminal();
  auto firewall = makeFirewall();
  // May be empty, and dataDir then stays empty too: appending "zelflash" would give a path
  // relative to the working directory.
  const std::filesystem::path userData = userDataDir();
  std::error_code noTempDir;
  // With an error_code, a missing temporary folder gives an empty path instead of an exception.
  const std::filesystem::path tempDir = std::filesystem::temp_directory_path(noTempDir);
  Platform platform{
      .serial = *serial,
      .processes = *processes,
      .interfaces = *interfaces,
      .terminal = *terminal,
      .firewall = *firewall,
      .execDir = executableDir(),
      .dataDir = userData.empty() ? userData : userData / "zelflash",
      .tempDir = tempDir,
      .pace = Pace(),  // the product's: every wait as long as written
  };
  // Skips the program's name; with argc 0 the range is empty instead of starting past its end.
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return zel::driver::run(arguments, platform);
}
