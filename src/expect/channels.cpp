/*
 * Passes values between threads under a mutex, with waits that re-check their condition on waking.
 * Handoff counts texts offered and taken, so a sender can tell when its own has gone. Signal keeps
 * nothing for a later waiter, while ErrorQueue holds its value until a receive moves it out.
 */
#include "expect/channels.h"

#include <utility>

namespace zel::expect {

bool Handoff::put(std::string text) {
  MutexLock lock(mu_);
  cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return !slot_ || closed_; });
  if (closed_) {
    return false;
  }
  slot_ = std::move(text);
  // The first text gets number 1, and its put() succeeds once taken_ reaches 1, even if another
  // sender has refilled slot_ by then.
  const std::uint64_t mine = ++offered_;
  cv_.notify_all();
  cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return taken_ >= mine || closed_; });
  // Checked before giving up, so a text taken just before close() still counts as delivered.
  if (taken_ >= mine) {
    return true;
  }
  slot_.reset();
  return false;
}

std::optional<std::string> Handoff::take() {
  MutexLock lock(mu_);
  cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return slot_ || closed_; });
  if (closed_) {
    return std::nullopt;
  }
  std::string text = std::move(*slot_);
  slot_.reset();
  ++taken_;
  cv_.notify_all();
  return text;
}

void Handoff::close() {
  MutexLock lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void Signal::offer() {
  MutexLock lock(mu_);
  if (waiting_) {
    pending_ = true;
    cv_.notify_one();
  }
}

bool Signal::waitUntil(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  // Set under mu_, which only the wait releases, so an offer() cannot fall between this and the
  // wait.
  waiting_ = true;
  const bool signalled =
      cv_.wait_until(lock.native(), deadline, [&]() REQUIRES(mu_) { return pending_; });
  waiting_ = false;
  pending_ = false;
  return signalled;
}

void ErrorQueue::put(Result value) {
  MutexLock lock(mu_);
  value_ = std::move(value);
  cv_.notify_all();
}

Result ErrorQueue::receive() {
  MutexLock lock(mu_);
  cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return value_.has_value(); });
  Result value = std::move(*value_);
  value_.reset();
  return value;
}

std::optional<Result> ErrorQueue::receiveFor(std::chrono::nanoseconds limit) {
  MutexLock lock(mu_);
  if (!cv_.wait_for(lock.native(), limit, [&]() REQUIRES(mu_) { return value_.has_value(); })) {
    return std::nullopt;
  }
  Result value = std::move(*value_);
  value_.reset();
  return value;
}

}  // namespace zel::expect
