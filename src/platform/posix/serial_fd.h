// SerialFd: reading, writing and closing an open serial line on its file descriptor.
//
// A read and a write may run at the same time on two threads, and close() from a third ends
// both: each waits in poll() on the line and on a wake-up pipe that close() fills. close() then
// waits until no call uses the descriptor any more, so the owner may close the descriptor as
// soon as close() has returned; calls after that fail without touching it.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "platform/internal/close_gate.h"
#include "platform/posix/fd.h"

namespace zel::platform {

inline constexpr std::string_view kPortClosedText = "Serial port closed";
inline constexpr std::string_view kPortGoneText = "Serial port disconnected";

class SerialFd {
 public:
  // Takes the line `fd`, which the caller owns and keeps open until close() has returned, and
  // switches it to non-blocking mode.
  [[nodiscard]] static std::expected<std::unique_ptr<SerialFd>, Error> make(int fd);

  // Blocks until at least one byte has arrived and returns what has, up to buffer.size();
  // with a `timeout`, returns 0 when no byte came within it. Fails with kPortClosedText once
  // close() has been called (also while waiting) and with kPortGoneText when the device has
  // hung up.
  [[nodiscard]] std::expected<std::size_t, Error> read(
      std::span<char> buffer, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Writes all of `bytes`, waiting as long as the line needs; fails like read().
  [[nodiscard]] Result write(std::string_view bytes);

  // Runs `op` with the descriptor unless close() has been called; close() waits for it.
  template <typename Op>
  [[nodiscard]] Result whileOpen(Op&& op) {
    const internal::CloseGate::Entry entry(gate_);
    if (!entry.entered()) {
      return fail(std::string(kPortClosedText));
    }
    return op(fd_);
  }

  // Ends pending and later reads and writes and waits until none uses the descriptor. True for
  // the call that closed, false when the line was closed already.
  bool close();

 private:
  SerialFd(int fd, Pipe wake) : fd_(fd), wake_(std::move(wake)) {}

  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // Waits until the line is ready for `events` and returns what poll() saw on it, or 0 once
  // `deadline` (if any) has passed; fails once close() has been called.
  [[nodiscard]] std::expected<short, Error> waitFor(short events, Deadline deadline);

  // Constant after construction.
  const int fd_;
  const Pipe wake_;  // close() writes one byte, never read, so every poll() sees it

  internal::CloseGate gate_;  // the calls that use fd_, and whether close() has begun
};

}  // namespace zel::platform
