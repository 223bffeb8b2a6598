// The choice of the board's serial port (stage 5 of an update).
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/output.h"
#include "platform/advice.h"
#include "platform/serial.h"
#include "platform/system.h"

namespace zel::driver {

// Lists the serial ports, printing each USB port's name, ids and serial number on `out` up to the
// board's, and returns the first whose id pair is a board's ("Using it"), or, with `wanted` (the
// -port option), the board whose port name or USB serial number that is. With several boards
// plugged in and none asked for, the others are listed after "Using it", and a line says which
// is updated and how to name another (-port). Returns nullopt when the computer has no serial
// port at all ("No serial ports found!": the run ends with status 1). Fails with the listing's
// error; with "No serial port suitable for updating " and the board name when no port is a
// board's, then on lines of their own the ports seen with their USB ids, the ids looked for and
// what to check (`advice` adds this system's); or when `wanted` names no port, or one that is no
// board's. The driver's fatal stops.
[[nodiscard]] std::expected<std::optional<platform::PortInfo>, Error> chooseBoardPort(
    platform::SerialPorts& ports, Output& out, const std::string& boardName,
    const std::string& wanted = {}, const platform::Advice& advice = platform::kThisSystem.advice);

}  // namespace zel::driver
