// CloseGate: the rule by which an open line (a serial port's descriptor or handle) is closed
// while other threads may be using it.
//
// Each call that uses the line enters first and leaves when done; entering fails once the line
// is closing. shut() turns away every later entry and tells its caller whether it was the one
// that shut; the caller then wakes the calls that wait on the line, and waitIdle() returns once
// none of them uses it any more, after which the owner may release the line.
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>

namespace zel::platform::internal {

class CloseGate {
 public:
  // False once shut(): the call must not touch the line.
  [[nodiscard]] bool enter() {
    std::lock_guard lock(mu_);
    if (closed_) {
      return false;
    }
    ++users_;
    return true;
  }
  // After every enter() that returned true.
  void leave() {
    std::lock_guard lock(mu_);
    if (--users_ == 0) {
      idle_.notify_all();
    }
  }
  // Turns away every later enter(); true for the first call only.
  [[nodiscard]] bool shut() {
    std::lock_guard lock(mu_);
    if (closed_) {
      return false;
    }
    closed_ = true;
    return true;
  }
  // Waits until no call uses the line.
  void waitIdle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return users_ == 0; });
  }

 private:
  std::mutex mu_;  // guards the two fields below
  std::condition_variable idle_;
  int users_ = 0;  // calls that have entered and not left
  bool closed_ = false;
};

}  // namespace zel::platform::internal
