// CloseGate: the rule by which an open line (a serial port's descriptor or handle) is closed
// while other threads may be using it.
//
// Each call that uses the line holds an Entry while it does: the entry enters on construction
// and leaves on destruction, and it is not entered once the line is closing. shut() turns away
// every later entry and tells its caller whether it was the one that shut; the caller then wakes
// the calls that wait on the line, and waitIdle() returns once none of them uses it any more,
// after which the owner may release the line.
//
// Thread-safe.
#pragma once

#include <condition_variable>

#include "base/mutex.h"

namespace zel::platform::internal {

class CloseGate {
 public:
  // One call's use of the line, from its construction to its destruction.
  class Entry {
   public:
    explicit Entry(CloseGate& gate) : gate_(gate.enter() ? &gate : nullptr) {}
    ~Entry() {
      if (gate_ != nullptr) {
        gate_->leave();
      }
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // False when the gate was shut: the call must not touch the line.
    [[nodiscard]] bool entered() const { return gate_ != nullptr; }

   private:
    CloseGate* const gate_;  // null when not entered
  };

  // Turns away every later entry; true for the first call only.
  [[nodiscard]] bool shut() {
    MutexLock lock(mu_);
    if (closed_) {
      return false;
    }
    closed_ = true;
    return true;
  }
  // Waits until no call uses the line.
  void waitIdle() {
    MutexLock lock(mu_);
    idle_.wait(lock.native(), [this]() REQUIRES(mu_) { return users_ == 0; });
  }

 private:
  [[nodiscard]] bool enter() {
    MutexLock lock(mu_);
    if (closed_) {
      return false;
    }
    ++users_;
    return true;
  }
  void leave() {
    MutexLock lock(mu_);
    if (--users_ == 0) {
      idle_.notify_all();
    }
  }

  Mutex mu_;
  std::condition_variable idle_;
  int users_ GUARDED_BY(mu_) = 0;  // calls that have entered and not left
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace zel::platform::internal
