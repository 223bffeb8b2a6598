// File descriptors for the POSIX side of the platform layer: an owner that closes its descriptor,
// pipes made close-on-exec, and the one place where errno becomes an Error.
//
// Everything here is internal to platform/; no other module sees a descriptor or errno.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace zel::platform {

// Owns one file descriptor and closes it when destroyed or reset; -1 holds none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

// A pipe whose two ends are closed on exec, so no child process inherits them by accident.
[[nodiscard]] std::expected<Pipe, Error> makePipe();

// The system's text for the error number `err`: "No such file or directory".
std::string errnoText(int err);

// `context` and the system's text for `err`: "context: No such file or directory".
Error errnoError(std::string_view context, int err);

}  // namespace zel::platform
