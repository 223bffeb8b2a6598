// The small queues between a session's tasks: the hand-over of sent texts to the writer, the
// reader's "new bytes" signal, and the error queue that reports the end of a session.
// All three are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/mutex.h"

namespace zel::expect {

// A queue of texts without buffering: put() returns once take() has the text. Once closed, every
// pending and later put() fails and take() answers nothing.
class Handoff {
 public:
  // True once a taker holds `text`; false when the hand-off was or got closed first.
  bool put(std::string text);
  // The next text, or nothing once closed (closing wins over a waiting text).
  std::optional<std::string> take();
  void close();

 private:
  Mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> slot_ GUARDED_BY(mu_);
  std::uint64_t offered_ GUARDED_BY(mu_) = 0;
  std::uint64_t taken_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

// A signal without buffering: offer() reaches only a task that is waiting in waitUntil() at that
// moment; otherwise it is dropped.
class Signal {
 public:
  void offer();
  // True when a signal came before `deadline`.
  bool waitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  Mutex mu_;
  std::condition_variable cv_;
  bool waiting_ GUARDED_BY(mu_) = false;
  bool pending_ GUARDED_BY(mu_) = false;
};

// The error queue of a session: room for one value, and it receives exactly one, the result of
// the session's wait function, after the session's reader and writer tasks have both ended.
// Nobody has to read it; it may outlive the session.
class ErrorQueue {
 public:
  void put(Result value);
  // Blocks until the value is there and takes it out.
  Result receive();
  // The value when it arrives within `limit` (taken out), else nothing.
  std::optional<Result> receiveFor(std::chrono::nanoseconds limit);

 private:
  Mutex mu_;
  std::condition_variable cv_;
  std::optional<Result> value_ GUARDED_BY(mu_);
};

}  // namespace zel::expect
