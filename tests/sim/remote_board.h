// The simulated board in a process of its own, behind a Unix socket (Linux only), so that a real
// kill of zelflash leaves the board running, as a real board goes on with what it was doing.
//
// serveBoard() runs in the board's process until SIGTERM, SIGINT or SIGHUP, then removes the
// socket. Each connection to it asks one thing with its first line:
//   "list"             the board's ports, one a line: name, usb (0/1), vendor id, product id and
//                      the serial number in hex, separated by tabs
//   "open BAUD NAME"   "ok" (or "err TEXT"), then the port's traffic in frames, each a kind byte,
//                      a 4-byte big-endian length and the bytes: towards the board 'w' (write),
//                      'd' (DTR, "0" or "1") and 'c' (close; the end of the connection closes the
//                      port too, as the system closes a killed program's ports); back 'r' (read)
//                      and 'e' (the port failed, with the text)
//   "state"            boardState() (sim/board_state.h)
//   "press"            the reset button is pressed
//   "tftp-port"        the loopback UDP port that the board's downloads go to
// The AVR109 bootloader's port is a real pseudo-terminal of the board's process, which the
// programmer in the other process opens by its name, as it opens a real one.
//
// RemoteSerialPorts is the board's SerialPorts in zelflash's process. Thread-safety as
// platform/serial.h asks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/serial.h"
#include "sim/board.h"

namespace zel::sim {

// Makes the board of `scenario` and serves it at `socket` until a signal ends it; the exit
// status for the process.
int serveBoard(const Scenario& scenario, const std::filesystem::path& socket,
               const std::vector<std::uint8_t>& newSystem);

// Sends one request line to the board at `socket` and returns all of its answer.
[[nodiscard]] std::expected<std::string, std::string> askBoard(const std::filesystem::path& socket,
                                                               const std::string& request);

class RemoteSerialPorts final : public platform::SerialPorts {
 public:
  explicit RemoteSerialPorts(std::filesystem::path socket) : socket_(std::move(socket)) {}

  std::expected<std::vector<platform::PortInfo>, Error> detailedList() override;
  std::expected<std::vector<std::string>, Error> list() override;
  std::expected<std::unique_ptr<platform::SerialPort>, Error> open(const std::string& name,
                                                                   int baud) override;

 private:
  std::filesystem::path socket_;
};

}  // namespace zel::sim
