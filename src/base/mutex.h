// Mutex and MutexLock: a std::mutex and a scoped lock over it that clang's thread-safety analysis
// understands (base/thread_annotations.h), so that it checks every GUARDED_BY member is touched
// only with its mutex held. For other compilers they are a std::mutex and a std::unique_lock.
//
// Take a Mutex with a MutexLock: the analysis sees no lock taken through std::lock_guard or
// std::unique_lock. A std::condition_variable waits on the lock underneath, and its predicate,
// which the analysis reads as a function of its own, says that it runs with the mutex held:
//
//   MutexLock lock(mu_);
//   cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return closed_; });
#pragma once

#include <mutex>

#include "base/thread_annotations.h"

namespace zel {

class CAPABILITY("mutex") Mutex {
 public:
  // The names std::mutex has, for the rare caller that needs them bare.
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class MutexLock;

  std::mutex mu_;
};

// Holds a Mutex from its construction to its destruction.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For a std::condition_variable's waits, which release the mutex while they wait and hold it
  // again when they return. Nothing else may lock or unlock through it.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace zel
