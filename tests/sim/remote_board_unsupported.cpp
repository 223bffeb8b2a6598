// The board in a process of its own needs Linux (sim/remote_board.h); elsewhere each entry says
// so.
#include <cstdio>

#include "sim/remote_board.h"

namespace zel::sim {
namespace {

// Shared by the printed message, askBoard's error and the two listing errors, so that they name
// the same reason.
constexpr const char* kLinuxOnly = "the board in a process of its own runs on Linux only";

}  // namespace

// Opens no socket and returns at once with 2, so a caller never waits here for a board to be
// ended; the casts to void only keep the unused parameters from raising compiler warnings.
int serveBoard(const Scenario& scenario, const std::filesystem::path& socket,
               const std::vector<std::uint8_t>& newSystem) {
  (void)scenario;
  (void)socket;
  (void)newSystem;
  std::fprintf(stderr, "zelflash-sim: %s\n", kLinuxOnly);
  return 2;
}

std::expected<std::string, std::string> askBoard(const std::filesystem::path& socket,
                                                 const std::string& request) {
  (void)socket;
  (void)request;
  return std::unexpected(std::string(kLinuxOnly));
}

std::expected<std::vector<platform::PortInfo>, Error> RemoteSerialPorts::detailedList() {
  return fail(std::string("Error while enumerating serial ports: ") + kLinuxOnly);
}

std::expected<std::vector<std::string>, Error> RemoteSerialPorts::list() {
  return fail(std::string("Error while enumerating serial ports: ") + kLinuxOnly);
}

// Fails with this one text whatever the name and baud, as no port can have been listed before.
std::expected<std::unique_ptr<platform::SerialPort>, Error> RemoteSerialPorts::open(
    const std::string& name, int baud) {
  (void)name;
  (void)baud;
  return fail("Serial port not found");
}

}  // namespace zel::sim
