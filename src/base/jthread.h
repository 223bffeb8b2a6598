// JThread, StopSource, StopToken, StopCallback and ConditionVariableAny: a thread that is asked
// to stop and joined when it goes, and the means to ask it, to react and to wait until asked.
//
// Where the standard library has std::jthread (__cpp_lib_jthread), these are the standard types
// under our names. Older libraries (libc++ before 18, as older Xcode versions ship it) have
// neither <stop_token> nor std::jthread; there these names are a small stand-in with the same
// interface for what this program uses:
//
//   JThread          a std::thread with a StopSource; its body may take the StopToken as first
//                    argument; destroying or move-assigning it asks it to stop and joins it;
//   StopSource       request_stop() (once; true for the call that made the request),
//                    stop_requested(), get_token();
//   StopToken        stop_requested(), stop_possible();
//   StopCallback<F>  runs F once when a stop is asked (at once when it was asked already); its
//                    destruction waits for a run that has begun on another thread;
//   ConditionVariableAny  std::condition_variable_any's waits, and those that a stop ends:
//                    wait(lock, stop, pred), wait_until(lock, stop, when, pred),
//                    wait_for(lock, stop, duration, pred).
//
// ZEL_STAND_IN_JTHREAD chooses the stand-in even where the standard types exist (its tests).
#pragma once

#include <version>

#if defined(__cpp_lib_jthread) && !defined(ZEL_STAND_IN_JTHREAD)

#include <condition_variable>
#include <stop_token>
#include <thread>
#include <utility>

namespace zel {

using JThread = std::jthread;
using StopSource = std::stop_source;
using StopToken = std::stop_token;
using ConditionVariableAny = std::condition_variable_any;

// A class of its own rather than an alias, so that its argument is deduced by every compiler.
template <class Callback>
class StopCallback : public std::stop_callback<Callback> {
 public:
  using std::stop_callback<Callback>::stop_callback;
};
template <class Callback>
StopCallback(StopToken, Callback) -> StopCallback<Callback>;

}  // namespace zel

#else

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace zel {

namespace jthread_detail {

class CallbackBase {
 public:
  virtual void run() noexcept = 0;

 protected:
  ~CallbackBase() = default;
};

// What a StopSource and its tokens share. The callbacks are registered and run under mu_, which
// is released while each of them runs.
class StopState {
 public:
  bool stopRequested() const noexcept { return stopped_.load(std::memory_order_acquire); }

  bool requestStop() noexcept {
    MutexLock lock(mu_);
    if (stopped_.load(std::memory_order_relaxed)) {
      return false;
    }
    stopped_.store(true, std::memory_order_release);
    runner_ = std::this_thread::get_id();
    while (!callbacks_.empty()) {
      CallbackBase* callback = callbacks_.back();
      callbacks_.pop_back();
      running_ = callback;
      // Each callback runs without the lock, so that it may register or remove others.
      lock.native().unlock();
      callback->run();
      lock.native().lock();
      running_ = nullptr;
      ran_.notify_all();
    }
    return true;
  }

  // False when the stop was asked already: then the caller runs the callback itself.
  bool add(CallbackBase* callback) {
    MutexLock lock(mu_);
    if (stopped_.load(std::memory_order_relaxed)) {
      return false;
    }
    callbacks_.push_back(callback);
    return true;
  }

  // Once this returns, `callback` is not running and never will: a run on another thread is
  // waited for; a callback that destroys itself from its own run is not.
  void remove(CallbackBase* callback) {
    MutexLock lock(mu_);
    if (auto it = std::find(callbacks_.begin(), callbacks_.end(), callback);
        it != callbacks_.end()) {
      callbacks_.erase(it);
      return;
    }
    if (running_ == callback && runner_ != std::this_thread::get_id()) {
      ran_.wait(lock.native(), [&]() REQUIRES(mu_) { return running_ != callback; });
    }
  }

  void addSource() noexcept { sources_.fetch_add(1, std::memory_order_relaxed); }
  void removeSource() noexcept { sources_.fetch_sub(1, std::memory_order_acq_rel); }
  bool stopPossible() const noexcept {
    return stopRequested() || sources_.load(std::memory_order_acquire) > 0;
  }

 private:
  std::atomic<bool> stopped_{false};
  std::atomic<int> sources_{0};
  Mutex mu_;
  std::condition_variable ran_;
  std::vector<CallbackBase*> callbacks_ GUARDED_BY(mu_);
  CallbackBase* running_ GUARDED_BY(mu_) = nullptr;
  std::thread::id runner_ GUARDED_BY(mu_);
};

}  // namespace jthread_detail

struct NoStopState {
  explicit NoStopState() = default;
};
inline constexpr NoStopState noStopState{};

class StopToken {
 public:
  StopToken() noexcept = default;

  [[nodiscard]] bool stop_requested() const noexcept { return state_ && state_->stopRequested(); }
  [[nodiscard]] bool stop_possible() const noexcept { return state_ && state_->stopPossible(); }

 private:
  friend class StopSource;
  template <class Callback>
  friend class StopCallback;

  explicit StopToken(std::shared_ptr<jthread_detail::StopState> state) noexcept
      : state_(std::move(state)) {}

  std::shared_ptr<jthread_detail::StopState> state_;
};

class StopSource {
 public:
  StopSource() : state_(std::make_shared<jthread_detail::StopState>()) { state_->addSource(); }
  explicit StopSource(NoStopState) noexcept {}
  StopSource(const StopSource& other) noexcept : state_(other.state_) {
    if (state_) {
      state_->addSource();
    }
  }
  StopSource(StopSource&& other) noexcept : state_(std::move(other.state_)) {}
  StopSource& operator=(StopSource other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~StopSource() {
    if (state_) {
      state_->removeSource();
    }
  }

  bool request_stop() noexcept { return state_ && state_->requestStop(); }
  [[nodiscard]] bool stop_requested() const noexcept { return state_ && state_->stopRequested(); }
  [[nodiscard]] bool stop_possible() const noexcept { return state_ != nullptr; }
  [[nodiscard]] StopToken get_token() const noexcept { return StopToken(state_); }

 private:
  std::shared_ptr<jthread_detail::StopState> state_;
};

template <class Callback>
class StopCallback final : private jthread_detail::CallbackBase {
 public:
  template <class C>
  explicit StopCallback(const StopToken& token, C&& callback)
      : callback_(std::forward<C>(callback)) {
    if (!token.state_) {
      return;  // a stop that can never come
    }
    state_ = token.state_;
    if (!state_->add(this)) {
      state_.reset();
      callback_();  // asked already
    }
  }
  ~StopCallback() {
    if (state_) {
      state_->remove(this);
    }
  }
  StopCallback(const StopCallback&) = delete;
  StopCallback& operator=(const StopCallback&) = delete;

 private:
  void run() noexcept override { callback_(); }

  Callback callback_;
  std::shared_ptr<jthread_detail::StopState> state_;  // while registered
};
template <class Callback>
StopCallback(StopToken, Callback) -> StopCallback<Callback>;

class JThread {
 public:
  JThread() noexcept : source_(noStopState) {}

  template <class F, class... Args>
    requires(!std::is_same_v<std::remove_cvref_t<F>, JThread>)
  explicit JThread(F&& f, Args&&... args) {
    if constexpr (std::is_invocable_v<std::decay_t<F>, StopToken, std::decay_t<Args>...>) {
      thread_ = std::thread(std::forward<F>(f), source_.get_token(), std::forward<Args>(args)...);
    } else {
      thread_ = std::thread(std::forward<F>(f), std::forward<Args>(args)...);
    }
  }

  JThread(JThread&& other) noexcept
      : source_(std::exchange(other.source_, StopSource(noStopState))),
        thread_(std::move(other.thread_)) {}
  JThread& operator=(JThread&& other) noexcept {
    if (this != &other) {
      stopAndJoin();
      source_ = std::exchange(other.source_, StopSource(noStopState));
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  JThread(const JThread&) = delete;
  JThread& operator=(const JThread&) = delete;
  ~JThread() { stopAndJoin(); }

  [[nodiscard]] bool joinable() const noexcept { return thread_.joinable(); }
  void join() { thread_.join(); }
  void detach() { thread_.detach(); }
  [[nodiscard]] std::thread::id get_id() const noexcept { return thread_.get_id(); }

  [[nodiscard]] StopSource get_stop_source() noexcept { return source_; }
  [[nodiscard]] StopToken get_stop_token() const noexcept { return source_.get_token(); }
  bool request_stop() noexcept { return source_.request_stop(); }

 private:
  void stopAndJoin() {
    if (thread_.joinable()) {
      source_.request_stop();
      thread_.join();
    }
  }

  StopSource source_;
  std::thread thread_;
};

// A std::condition_variable_any with the waits that a stop ends. Its own mutex, held from the
// waiter's last look at the stop and its predicate into the wait, and taken by every notify,
// makes sure that no notify and no stop falls between the two.
class ConditionVariableAny {
 public:
  ConditionVariableAny() = default;
  ConditionVariableAny(const ConditionVariableAny&) = delete;
  ConditionVariableAny& operator=(const ConditionVariableAny&) = delete;

  void notify_one() noexcept {
    MutexLock lock(*mu_);
    cv_.notify_one();
  }
  void notify_all() noexcept {
    MutexLock lock(*mu_);
    cv_.notify_all();
  }

  template <class Lock>
  void wait(Lock& lock) {
    waitUntil(lock, noLimit());
  }
  template <class Lock, class Predicate>
  void wait(Lock& lock, Predicate pred) {
    while (!pred()) {
      wait(lock);
    }
  }
  template <class Lock, class Clock, class Duration>
  std::cv_status wait_until(Lock& lock, const std::chrono::time_point<Clock, Duration>& when) {
    return waitUntil(lock, &when);
  }
  template <class Lock, class Clock, class Duration, class Predicate>
  bool wait_until(Lock& lock, const std::chrono::time_point<Clock, Duration>& when,
                  Predicate pred) {
    while (!pred()) {
      if (wait_until(lock, when) == std::cv_status::timeout) {
        return pred();
      }
    }
    return true;
  }
  template <class Lock, class Rep, class Period>
  std::cv_status wait_for(Lock& lock, const std::chrono::duration<Rep, Period>& duration) {
    return wait_until(lock, std::chrono::steady_clock::now() + duration);
  }
  template <class Lock, class Rep, class Period, class Predicate>
  bool wait_for(Lock& lock, const std::chrono::duration<Rep, Period>& duration, Predicate pred) {
    return wait_until(lock, std::chrono::steady_clock::now() + duration, std::move(pred));
  }

  // The waits that a stop ends: each returns pred() once it holds, or once `stop` is asked (or
  // the time has come), with `lock` held.
  template <class Lock, class Predicate>
  bool wait(Lock& lock, StopToken stop, Predicate pred) {
    return waitStoppable(lock, stop, pred, noLimit());
  }
  template <class Lock, class Clock, class Duration, class Predicate>
  bool wait_until(Lock& lock, StopToken stop, const std::chrono::time_point<Clock, Duration>& when,
                  Predicate pred) {
    return waitStoppable(lock, stop, pred, &when);
  }
  template <class Lock, class Rep, class Period, class Predicate>
  bool wait_for(Lock& lock, StopToken stop, const std::chrono::duration<Rep, Period>& duration,
                Predicate pred) {
    return wait_until(lock, std::move(stop), std::chrono::steady_clock::now() + duration,
                      std::move(pred));
  }

 private:
  static const std::chrono::steady_clock::time_point* noLimit() { return nullptr; }

  // Releases the caller's lock for its lifetime.
  template <class Lock>
  class Unlocked {
   public:
    explicit Unlocked(Lock& lock) : lock_(lock) { lock_.unlock(); }
    ~Unlocked() { lock_.lock(); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

   private:
    Lock& lock_;
  };

  // One wait, until notified or `when` (none: no time limit). With `mu` held, `check` says
  // whether to return at once (with no_timeout) rather than wait.
  template <class Lock, class TimePoint, class Check>
  std::cv_status waitOnce(Lock& lock, const TimePoint* when, Check check) {
    const std::shared_ptr<Mutex> mu = mu_;  // the notifier may destroy this after notifying
    std::unique_lock<Mutex> own(*mu);
    if (check()) {
      return std::cv_status::no_timeout;
    }
    Unlocked<Lock> unlocked(lock);
    std::unique_lock<Mutex> held(std::move(own));  // released before `lock` is taken again
    if (when == nullptr) {
      cv_.wait(held);
      return std::cv_status::no_timeout;
    }
    return cv_.wait_until(held, *when);
  }

  template <class Lock, class TimePoint>
  std::cv_status waitUntil(Lock& lock, const TimePoint* when) {
    return waitOnce(lock, when, [] { return false; });
  }

  template <class Lock, class Predicate, class TimePoint>
  bool waitStoppable(Lock& lock, const StopToken& stop, Predicate& pred, const TimePoint* when) {
    StopCallback wake(stop, Notify{this});
    while (!stop.stop_requested()) {
      if (pred()) {
        return true;
      }
      if (waitOnce(lock, when, [&] { return stop.stop_requested(); }) == std::cv_status::timeout) {
        return pred();
      }
    }
    return pred();
  }

  struct Notify {
    ConditionVariableAny* cv;
    void operator()() const noexcept { cv->notify_all(); }
  };

  std::shared_ptr<Mutex> mu_ = std::make_shared<Mutex>();
  std::condition_variable_any cv_;  // over mu_
};

}  // namespace zel

#endif
