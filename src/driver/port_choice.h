// The choice of the board's serial port (stage 4 of an update).
#pragma once

#include <optional>
#include <string>

#include "base/output.h"
#include "platform/serial.h"

namespace zel::driver {

// Lists the serial ports, printing each USB port's name, ids and serial number on `out`, and
// returns the name of the first whose id pair is a board's ("Using it"). Returns nothing when
// the computer has no serial port at all ("No serial ports found!": the run ends with status 0).
// A failed listing, or no board among the ports, is a fatal stop.
std::optional<std::string> chooseBoardPort(platform::SerialPorts& ports, Output& out,
                                           const std::string& boardName);

}  // namespace zel::driver
