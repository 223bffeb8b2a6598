// The serial ports on libserialport (serial_libserialport.cpp) are the same on every system but
// for what this header names: the line object that reads and writes an open port, and the few
// functions that each system's serial_posix.cpp or serial_win32.cpp defines.
//
// Internal to platform/: it brings the system's headers with it.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <libserialport.h>

#include "base/error.h"
#ifdef _WIN32
#include "platform/win32/serial_handle_win32.h"
#else
#include "platform/posix/serial_fd.h"
#endif

namespace zel::platform {

// Reads and writes an open port's line so that close(), from another thread, ends them.
#ifdef _WIN32
using SerialLine = SerialHandle;  // on the port's overlapped handle
#else
using SerialLine = SerialFd;  // on the port's descriptor
#endif

inline constexpr std::string_view kPortBusyText = "Serial port busy";
inline constexpr std::string_view kPortNotFoundText = "Serial port not found";
inline constexpr std::string_view kInvalidPortText = "Invalid serial port";

// Sets 8 data bits, no parity, 1 stop bit, DTR and RTS raised and no flow control of any kind at
// `baud`; false when the port does not take all of it. Defined in serial_libserialport.cpp.
[[nodiscard]] bool applyMode(sp_port* port, int baud);

// Defined by each system:

// The name users see for a port and the one libserialport opens it by: "COM10" for
// "\\.\COM10" on Windows, where libserialport puts the device prefix in front itself; other
// names, and every name elsewhere, unchanged.
std::string portName(std::string_view name);

// The text of the system's error that a libserialport call which returned SP_ERR_FAIL left
// behind; called right after the call, while the system's error code holds.
std::string lastFailureText();

// The failure of an sp_open() that returned SP_ERR_FAIL, from the system's error code that
// sp_last_error_code() gave right after it: kPortBusyText, kPortNotFoundText, kInvalidPortText,
// else the system's text.
Error openFailure(int code);

// Readies `port`, which sp_open() has just opened, and puts its line object over it: the mode
// at `baud` set with applyMode(), and what the system needs besides. Fails with kInvalidPortText
// when the port does not take its settings, or as the line object's making does; the caller
// then closes the port.
[[nodiscard]] std::expected<std::unique_ptr<SerialLine>, Error> takeLine(sp_port* port, int baud);

// Like line.read(buffer), but returns 0 when no byte has come within `timeout`.
[[nodiscard]] std::expected<std::size_t, Error> readFor(SerialLine& line, std::span<char> buffer,
                                                        std::chrono::milliseconds timeout);

}  // namespace zel::platform
