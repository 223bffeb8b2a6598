/*
 * Keeps jobs in a multimap sorted by due time, which one worker thread empties from the front
 * while post() adds to it from other threads. The mutex covers the map and the stopped flag, but
 * not a running job.
 */
#include "sim/scheduler.h"

namespace zel::sim {

Scheduler::Scheduler() : thread_([this](zel::StopToken stop) { loop(stop); }) {}

void Scheduler::post(std::chrono::nanoseconds delay, std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      return;
    }
    jobs_.emplace(Clock::now() + delay, std::move(job));
  }
  cv_.notify_all();
}

void Scheduler::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    jobs_.clear();
  }
  thread_.request_stop();
  cv_.notify_all();
  // A job may call stop() itself; the worker cannot join itself, so it skips this and leaves its
  // loop afterwards.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
  }
}

void Scheduler::loop(zel::StopToken stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (jobs_.empty()) {
      cv_.wait(lock, stop, [&] { return !jobs_.empty(); });
      continue;
    }
    auto first = jobs_.begin();
    if (first->first > Clock::now()) {
      auto when = first->first;
      // Wakes early for a job due sooner, or when stop() has emptied the map; the loop then looks
      // up the front again, as the old iterator may be gone.
      cv_.wait_until(lock, stop, when,
                     [&] { return jobs_.empty() || jobs_.begin()->first < when; });
      continue;
    }
    auto job = std::move(first->second);
    jobs_.erase(first);
    // Unlocked while the job runs, so that the job can call post() or stop() without deadlocking.
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace zel::sim
