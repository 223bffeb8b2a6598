#include "platform/posix/serial_fd.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace zel::platform {
namespace {

// A failed read() or write() on the line: hang-up kinds mean the device has gone.
Error lineError(std::string_view op, int err) {
  if (err == EIO || err == ENXIO || err == ENODEV || err == EPIPE) {
    return Error::plain(std::string(kPortGoneText));
  }
  return errnoError(op, err);
}

}  // namespace

std::expected<std::unique_ptr<SerialFd>, Error> SerialFd::make(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return fail(errnoError("serial port", errno));
  }
  auto wake = makePipe();
  if (!wake) {
    return fail(wake.error());
  }
  return std::unique_ptr<SerialFd>(new SerialFd(fd, std::move(*wake)));
}

std::expected<short, Error> SerialFd::waitFor(short events, Deadline deadline) {
  using namespace std::chrono;
  for (;;) {
    int waitMs = -1;
    if (deadline) {
      // Rounded up, so that 0.3 ms left still polls for 1 ms instead of counting as passed.
      auto left = ceil<milliseconds>(*deadline - steady_clock::now());
      if (left.count() <= 0) {
        return 0;
      }
      // A long wait runs in slices: 150 s polls for 60, 60 and 30 s, with the time left measured
      // anew each round.
      waitMs = static_cast<int>(std::min<milliseconds::rep>(left.count(), 60'000));
    }
    pollfd fds[2] = {{fd_, events, 0}, {wake_.readEnd.get(), POLLIN, 0}};
    if (::poll(fds, 2, waitMs) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(errnoError("poll", errno));
    }
    // Checked before the line, so that closing wins even when data is ready as well.
    if (fds[1].revents != 0) {
      return fail(std::string(kPortClosedText));
    }
    if (fds[0].revents != 0) {
      return fds[0].revents;
    }
  }
}

std::expected<std::size_t, Error> SerialFd::read(std::span<char> buffer,
                                                 std::optional<std::chrono::milliseconds> timeout) {
  const internal::CloseGate::Entry entry(gate_);
  if (!entry.entered()) {
    return fail(std::string(kPortClosedText));
  }
  if (buffer.empty()) {
    return 0;
  }
  Deadline deadline;
  if (timeout) {
    deadline = std::chrono::steady_clock::now() + *timeout;
  }
  for (;;) {
    auto ready = waitFor(POLLIN, deadline);
    if (!ready) {
      return fail(ready.error());
    }
    if (*ready == 0) {  // the time-out passed with nothing read
      return 0;
    }
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n > 0) {
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {  // end of file on a terminal line: it has hung up
      return fail(std::string(kPortGoneText));
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if ((*ready & (POLLHUP | POLLERR | POLLNVAL)) == 0) {
        continue;
      }
      return fail(std::string(kPortGoneText));
    }
    return fail(lineError("read", errno));
  }
}

Result SerialFd::write(std::string_view bytes) {
  const internal::CloseGate::Entry entry(gate_);
  if (!entry.entered()) {
    return fail(std::string(kPortClosedText));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The line's output buffer is full: wait until it takes more, with no time limit.
      auto ready = waitFor(POLLOUT, std::nullopt);
      if (!ready) {
        return fail(ready.error());
      }
      if ((*ready & POLLOUT) == 0) {
        return fail(std::string(kPortGoneText));
      }
      continue;
    }
    return fail(n == 0 ? Error::plain(std::string(kPortGoneText)) : lineError("write", errno));
  }
  return {};
}

bool SerialFd::close() {
  if (!gate_.shut()) {
    return false;
  }
  char byte = 1;
  // This must precede waitIdle(): a call polling without a deadline would otherwise stay in the
  // gate.
  while (::write(wake_.writeEnd.get(), &byte, 1) < 0 && errno == EINTR) {
  }
  gate_.waitIdle();
  return true;
}

}  // namespace zel::platform
