// The choice of the board's serial port (stage 4 of an update).
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/output.h"
#include "platform/serial.h"

namespace zel::driver {

// Lists the serial ports, printing each USB port's name, ids and serial number on `out`, and
// returns the first whose id pair is a board's ("Using it"). Returns nullopt when
// the computer has no serial port at all ("No serial ports found!": the run ends with status 0).
// Fails with the listing's error, or "No serial port suitable for updating " and the board name
// when no port is a board's: the driver's fatal stops.
[[nodiscard]] std::expected<std::optional<platform::PortInfo>, Error> chooseBoardPort(
    platform::SerialPorts& ports, Output& out, const std::string& boardName);

}  // namespace zel::driver
