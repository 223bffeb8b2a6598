// Runs small jobs at given times on one thread of its own: the board's microcontroller and its
// USB ports changing in the background, and the user's hand on the reset button.
//
// post() from any thread. stop() (or destruction) drops the jobs not yet run and joins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/jthread.h"

namespace zel::sim {

class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;

  Scheduler();
  ~Scheduler() { stop(); }
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  void post(std::chrono::nanoseconds delay, std::function<void()> job);
  void stop();

 private:
  void loop(zel::StopToken stop);

  std::mutex mu_;  // guards jobs_ and stopped_
  zel::ConditionVariableAny cv_;
  std::multimap<Clock::time_point, std::function<void()>> jobs_;
  bool stopped_ = false;
  zel::JThread thread_;  // last: joins before the jobs go
};

}  // namespace zel::sim
