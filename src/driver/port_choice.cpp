#include "driver/port_choice.h"

#include "driver/board.h"

namespace zel::driver {

std::expected<std::optional<platform::PortInfo>, Error> chooseBoardPort(
    platform::SerialPorts& ports, Output& out, const std::string& boardName) {
  auto list = ports.detailedList();
  if (!list) {
    return std::unexpected(list.error());
  }
  if (list->empty()) {
    out.line("No serial ports found!");
    return std::nullopt;
  }
  for (const platform::PortInfo& port : *list) {
    if (!port.usb) {
      continue;
    }
    out.print("Found port: {}\n", port.name);
    out.print("USB ID     {}:{}\n", port.vendorId, port.productId);
    out.print("USB serial {}\n", port.serialNumber);
    if (acceptedBoardIds(port.vendorId, port.productId)) {
      out.line("Using it");
      return port;
    }
  }
  return fail("No serial port suitable for updating " + boardName);
}

}  // namespace zel::driver
