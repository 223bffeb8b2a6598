// Pace: the one clock of an update's waits.
//
// Every pause and time-out of an update (the dialogue's batches and pauses, the reset and upload
// waits, the programming tool's limit, the expect session's own) is written where it is used as
// the product's time, and goes through the update's Pace on its way to the wait. The product
// runs at the pace of 1: every wait exactly as long as written. Tests run the whole update at a
// fraction of it, the simulated board's own delays with it (tests/sim), so that a step that must
// run out of time costs a tenth as long and the order of events stays the product's.
//
// What is not an update's wait is not paced: the interactive console's read slices, the status
// line's tick, the file server's retransmissions (the board's TFTP client negotiates those), and
// the peers' own times (the real avrdude's start, the real TFTP clients).
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

namespace zel::platform {

class Pace {
 public:
  using Sleeper = std::function<void(std::chrono::nanoseconds)>;

  // The product's pace: every wait as long as written.
  Pace() = default;
  // Every wait `divisor` (1 or more) times shorter. Pauses go to `sleeper`, which tests may
  // replace to record them.
  explicit Pace(int divisor, Sleeper sleeper = sleepFor)
      : divisor_(divisor < 1 ? 1 : divisor), sleeper_(std::move(sleeper)) {}

  // How long a wait written as `productTime` lasts at this pace.
  template <class Rep, class Period>
  [[nodiscard]] std::chrono::nanoseconds operator()(
      std::chrono::duration<Rep, Period> productTime) const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(productTime) / divisor_;
  }

  // A pause written as `productTime`, at this pace.
  void sleep(std::chrono::nanoseconds productTime) const { sleeper_((*this)(productTime)); }

  int divisor() const { return divisor_; }

 private:
  static void sleepFor(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

  int divisor_ = 1;
  Sleeper sleeper_ = sleepFor;
};

}  // namespace zel::platform
