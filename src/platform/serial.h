// Serial ports: the listing with USB details, and open ports.
//
// SerialPorts is abstract so that tests can put the simulated board behind it; the real one is
// made by makeSerialPorts() on top of libserialport.
//
// A SerialPort is opened at a speed with 8 data bits, no parity, 1 stop bit, DTR and RTS raised
// and no flow control. read() and write() may run at the same time on two threads; close() may
// be called from a third and ends a read that is pending. After close(), or once the device has
// gone, read() and write() fail.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace zel::platform {

struct PortInfo {
  std::string name;  // the system's name of the port: "/dev/ttyACM0", "COM7"
  bool usb = false;
  std::string vendorId;      // four lower-case hexadecimal characters for a USB port, else empty
  std::string productId;     // likewise
  std::string serialNumber;  // the USB serial number, possibly empty

  friend bool operator==(const PortInfo&, const PortInfo&) = default;
};

class SerialPort : public Reader, public WriteCloser {
 public:
  // Like read(), but waits at most `timeout` for the first byte and then returns 0. A task that
  // must end while the port stays open (the interactive console's copy task) reads with this.
  // The default has no deadline, it is read(): every port that a console may run on overrides
  // it.
  [[nodiscard]] virtual std::expected<std::size_t, Error> readFor(
      std::span<char> buffer, std::chrono::milliseconds timeout) {
    (void)timeout;
    return read(buffer);
  }

  // Sets the DTR line high (true) or low (false).
  [[nodiscard]] virtual Result setDtr(bool level) = 0;
};

class SerialPorts {
 public:
  virtual ~SerialPorts() = default;

  // Every serial port with its USB details, in the system's order. A failure's text is
  // "Error while enumerating serial ports", followed by ": " and the reason when there is one.
  [[nodiscard]] virtual std::expected<std::vector<PortInfo>, Error> detailedList() = 0;

  // The names of the serial ports, in the system's order.
  [[nodiscard]] virtual std::expected<std::vector<std::string>, Error> list() = 0;

  // Opens `name` at `baud` (8N1, DTR and RTS raised, no flow control). Failures: "Serial port
  // busy", "Serial port not found", "Invalid serial port", else the system's text.
  [[nodiscard]] virtual std::expected<std::unique_ptr<SerialPort>, Error> open(
      const std::string& name, int baud) = 0;
};

// The real serial ports of this computer.
std::unique_ptr<SerialPorts> makeSerialPorts();

}  // namespace zel::platform
