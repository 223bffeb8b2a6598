// A session over two in-memory pipes, with the test playing the far end; the engine's log records
// are kept by LogCapture (support/log_capture.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>
#include <gtest/gtest.h>

#include "expect/expect.h"
#include "expect/pipe.h"
#include "support/log_capture.h"

namespace zel::expect::test {

using zel::test::LogCapture;

class SessionTest : public ::testing::Test {
 protected:
  // The far end's streams: the session writes to `in` and reads from `out`.
  Pipe in;
  Pipe out;
  std::atomic<bool> alive{true};
  std::atomic<int> closeCalls{0};
  // Runs inside the liveness check when the test's own thread calls it (during an expectation).
  std::function<void()> onCheck;

  SpawnOptions options() {
    SpawnOptions opt;
    opt.in = &in;
    opt.out = &out;
    opt.wait = [this]() -> Result {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return over_; });
      return waitResult_;
    };
    opt.close = [this]() -> Result {
      ++closeCalls;
      std::lock_guard lock(mu_);
      over_ = true;
      cv_.notify_all();
      return {};
    };
    opt.check = [this] {
      if (std::this_thread::get_id() == testThread_ && onCheck) {
        onCheck();
      }
      return alive.load();
    };
    return opt;
  }

  void spawn(Duration timeout = std::chrono::seconds(5), std::vector<Option> opts = {}) {
    opt_ = options();
    auto spawned = expect::spawn(&opt_, timeout, opts);
    ASSERT_TRUE(spawned) << spawned.error().text();
    session = std::move(spawned->session);
    errors = std::move(spawned->errors);
  }

  // Makes wait return `result` without close, as a far end that ended by itself.
  void endWait(Result result) {
    std::lock_guard lock(mu_);
    waitResult_ = std::move(result);
    over_ = true;
    cv_.notify_all();
  }

  // The far end says `text`, and the session's reader has stored it before this returns.
  void say(std::string_view text) {
    ASSERT_TRUE(out.write(text));
    out.waitUntilTaken();
  }

  void TearDown() override {
    if (session) {
      (void)session->close();
      (void)out.close();
      session.reset();
    }
  }

  std::unique_ptr<Session> session;
  std::shared_ptr<ErrorQueue> errors;

 private:
  const std::thread::id testThread_ = std::this_thread::get_id();
  SpawnOptions opt_;
  std::mutex mu_;  // guards over_ and waitResult_
  std::condition_variable cv_;
  bool over_ = false;
  Result waitResult_;
};

}  // namespace zel::expect::test
