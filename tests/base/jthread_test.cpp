// Built twice: over the standard library's types where it has them (base_tests), and over the
// stand-in (jthread_stand_in_tests, ZEL_STAND_IN_JTHREAD), so that both serve the same uses.
#include "base/jthread.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zel {
namespace {

// A body that waits for nothing but its stop: it ends only because the thread is asked to.
void untilStopped(StopToken stop, std::atomic<bool>& ended) {
  std::mutex mu;
  ConditionVariableAny cv;
  std::unique_lock lock(mu);
  EXPECT_FALSE(cv.wait(lock, stop, [] { return false; }));
  EXPECT_TRUE(stop.stop_requested());
  ended = true;
}

TEST(JThread, DestroyingItAsksItsBodyToStopAndJoinsIt) {
  std::atomic<bool> ended = false;
  {
    JThread thread([&](StopToken stop) { untilStopped(stop, ended); });
    EXPECT_TRUE(thread.get_stop_token().stop_possible());
  }
  EXPECT_TRUE(ended);
}

TEST(JThread, MovingAThreadOntoARunningOneEndsTheRunningOneFirst) {
  std::atomic<bool> firstEnded = false;
  std::atomic<bool> secondEnded = false;
  JThread thread([&](StopToken stop) { untilStopped(stop, firstEnded); });
  thread = JThread([&](StopToken stop) { untilStopped(stop, secondEnded); });
  EXPECT_TRUE(firstEnded);
  EXPECT_FALSE(secondEnded);
  JThread moved = std::move(thread);
  EXPECT_FALSE(thread.joinable());
  EXPECT_FALSE(thread.get_stop_token().stop_possible());
  EXPECT_TRUE(moved.request_stop());
  EXPECT_FALSE(moved.request_stop());  // asked once only
  moved.join();
  EXPECT_TRUE(secondEnded);
}

TEST(JThread, ABodyWithoutATokenTakesTheArgumentsAsGiven) {
  int seen = 0;
  {
    JThread thread([&seen](int a, int b) { seen = a * b; }, 6, 7);
  }
  EXPECT_EQ(seen, 42);
}

TEST(StopCallback, RunsOnceWhenTheStopIsAskedAndNotOnceDestroyed) {
  StopSource source;
  int early = 0;
  int gone = 0;
  {
    StopCallback never(source.get_token(), [&] { ++gone; });
  }
  StopCallback first(source.get_token(), [&] { ++early; });
  StopCallback second(source.get_token(), [&] { ++early; });
  EXPECT_EQ(early, 0);
  EXPECT_TRUE(source.request_stop());
  EXPECT_FALSE(source.request_stop());
  EXPECT_EQ(early, 2);
  EXPECT_EQ(gone, 0);

  int late = 0;
  StopCallback after(source.get_token(), [&] { ++late; });  // asked already: runs at once
  EXPECT_EQ(late, 1);

  int none = 0;
  StopCallback unstoppable(StopToken(), [&] { ++none; });
  EXPECT_EQ(none, 0);
}

TEST(StopCallback, RunsOnTheThreadThatAsksForTheStop) {
  StopSource source;
  std::atomic<bool> ran = false;
  StopCallback callback(source.get_token(), [&] { ran = true; });
  JThread asker([&] { source.request_stop(); });
  asker.join();
  EXPECT_TRUE(ran);
}

// The waits a stop ends: each comes back with its predicate's value, and the lock held.
TEST(ConditionVariableAny, AStopOrANotifyEndsTheWait) {
  std::mutex mu;
  ConditionVariableAny cv;
  bool ready = false;

  StopSource stopped;
  JThread stopper([&] { stopped.request_stop(); });
  {
    std::unique_lock lock(mu);
    EXPECT_FALSE(cv.wait(lock, stopped.get_token(), [&] { return ready; }));
    EXPECT_TRUE(lock.owns_lock());
  }
  stopper.join();

  StopSource running;
  JThread notifier([&] {
    {
      std::lock_guard lock(mu);
      ready = true;
    }
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait(lock, running.get_token(), [&] { return ready; }));
    EXPECT_TRUE(lock.owns_lock());
  }
  EXPECT_FALSE(running.stop_requested());
}

TEST(ConditionVariableAny, TimedWaitsEndAtTheirTimeOrAtOnceWhenStoppedAlready) {
  std::mutex mu;
  ConditionVariableAny cv;
  std::unique_lock lock(mu);
  StopSource source;
  EXPECT_FALSE(
      cv.wait_for(lock, source.get_token(), std::chrono::milliseconds(1), [] { return false; }));
  EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(1), [] { return false; }));
  EXPECT_EQ(cv.wait_until(lock, std::chrono::steady_clock::now()), std::cv_status::timeout);
  source.request_stop();
  EXPECT_FALSE(cv.wait_until(lock, source.get_token(),
                             std::chrono::steady_clock::now() + std::chrono::hours(1),
                             [] { return false; }));
  EXPECT_TRUE(cv.wait(lock, source.get_token(), [] { return true; }));
}

// Many waiters, one stop each, the stops asked from one thread while the waiters begin to wait:
// no stop falls between a waiter's look at it and its wait.
TEST(ConditionVariableAny, NoStopIsLostBetweenTheLookAndTheWait) {
  std::mutex mu;
  ConditionVariableAny cv;
  std::vector<StopSource> sources(64);
  std::atomic<int> ended = 0;
  {
    std::vector<JThread> waiters;
    for (auto& source : sources) {
      waiters.emplace_back([&, token = source.get_token()] {
        std::unique_lock lock(mu);
        (void)cv.wait(lock, token, [] { return false; });
        ++ended;
      });
    }
    JThread stopper([&] {
      for (auto& source : sources) {
        source.request_stop();
      }
    });
  }
  EXPECT_EQ(ended, 64);
}

}  // namespace
}  // namespace zel
