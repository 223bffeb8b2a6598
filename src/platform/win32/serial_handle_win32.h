// SerialHandle: reading, writing and closing an open serial line on its overlapped HANDLE.
//
// A read and a write may run at the same time on two threads, and close() from a third ends
// both: each waits for its own overlapped operation and for an event that close() sets, and
// cancels its operation when that event comes first. close() then waits until no call uses the
// handle any more, so the owner may close the handle as soon as close() has returned; calls after
// that fail without touching it.
//
// The line must be opened with FILE_FLAG_OVERLAPPED. For a COM port the caller first sets time-outs
// under which a read completes as soon as one byte is there (serialReadTimeouts()).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/internal/close_gate.h"
#include "platform/win32/win32.h"

namespace zel::platform {

inline constexpr std::string_view kPortClosedText = "Serial port closed";
inline constexpr std::string_view kPortGoneText = "Serial port disconnected";

// COM port time-outs for SerialHandle: a read returns as soon as at least one byte has arrived
// (waiting for the first byte without a practical limit), a write has no time-out.
COMMTIMEOUTS serialReadTimeouts();

// The name users see for a port: "COM10" for "\\.\COM10", other names unchanged.
std::string displayPortName(std::string_view name);

// The failure of opening a port, from the system's code, in the texts the driver shows:
// "Serial port busy", "Serial port not found", "Invalid serial port", else the system's text.
Error serialOpenError(DWORD code);

class SerialHandle {
 public:
  // Takes the line `h`, which the caller owns and keeps open until close() has returned.
  [[nodiscard]] static std::expected<std::unique_ptr<SerialHandle>, Error> make(HANDLE h);

  // Blocks until at least one byte has arrived and returns what has, up to buffer.size().
  // Fails with kPortClosedText once close() has been called (also while waiting) and with
  // kPortGoneText when the device has gone.
  [[nodiscard]] std::expected<std::size_t, Error> read(std::span<char> buffer);

  // Like read(), but returns 0 when no byte has come within `timeout`.
  [[nodiscard]] std::expected<std::size_t, Error> readFor(std::span<char> buffer,
                                                          std::chrono::milliseconds timeout);

  // Writes all of `bytes`, waiting as long as the line needs; fails like read().
  [[nodiscard]] Result write(std::string_view bytes);

  // Runs `op` with the handle unless close() has been called; close() waits for it.
  template <typename Op>
  [[nodiscard]] Result whileOpen(Op&& op) {
    const internal::CloseGate::Entry entry(gate_);
    if (!entry.entered()) {
      return fail(std::string(kPortClosedText));
    }
    return op(h_);
  }

  // Ends pending and later reads and writes and waits until none uses the handle. True for the
  // call that closed, false when the line was closed already.
  bool close();

 private:
  SerialHandle(HANDLE h, UniqueHandle closing) : h_(h), closing_(std::move(closing)) {}

  // One overlapped read; `wait` in milliseconds, INFINITE for none. 0 bytes when it ran out.
  [[nodiscard]] std::expected<std::size_t, Error> readOnce(std::span<char> buffer, DWORD wait);
  // Waits for the overlapped operation `ov` on the line, started by the caller, for at most
  // `wait` ms. Returns the bytes it moved; 0 and no error when it was cancelled by the time
  // limit; fails when close() came first or the operation failed.
  [[nodiscard]] std::expected<DWORD, Error> finish(OVERLAPPED& ov, DWORD wait);

  // Constant after construction.
  const HANDLE h_;
  const UniqueHandle closing_;  // a manual-reset event that close() sets, so every wait sees it

  internal::CloseGate gate_;  // the calls that use h_, and whether close() has begun
};

}  // namespace zel::platform
