#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/jthread.h"
#include "expect/session.h"
#include "expect/session_fixture.h"

namespace zel::expect::test {
namespace {

using namespace std::chrono_literals;

using Strings = std::vector<std::string>;

// Both helpers return the base pointer, so send and expect steps can be mixed in one braced list.
std::shared_ptr<Batcher> snd(std::string s) {
  return std::make_shared<SendStep>(std::move(s));
}
std::shared_ptr<Batcher> exp(std::string r) {
  return std::make_shared<ExpectStep>(std::move(r));
}

class BatchTest : public SessionTest {};

TEST_F(BatchTest, AnEmptyBatchHasNoResultsAndNoError) {
  spawn();
  BatchResult r = session->expectBatch({}, 1s);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.results.empty());
}

TEST_F(BatchTest, StepsRunInOrderAndEachExpectationAddsItsEntry) {
  spawn();
  zel::JThread board([&] {
    if (in.waitForWritten("printenv serverip\n")) {
      (void)out.write("printenv serverip\r\nserverip=192.168.1.10\r\nkestrel> ");
    }
    if (in.waitForWritten("printenv ipaddr\n")) {
      (void)out.write("printenv ipaddr\r\nipaddr=192.168.1.24\r\nkestrel> ");
    }
  });
  BatchResult r = session->expectBatch({snd("printenv serverip\n"), exp("serverip=192.168.1.10"),
                                        snd("printenv ipaddr\n"), exp("ipaddr=([0-9.]+)")},
                                       5s);
  ASSERT_TRUE(r.ok()) << r.err->text();
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_EQ(r.results[0].index, 1);
  EXPECT_EQ(r.results[0].match, Strings{"serverip=192.168.1.10"});
  EXPECT_EQ(r.results[1].index, 3);
  EXPECT_EQ(r.results[1].match, (Strings{"ipaddr=192.168.1.24", "192.168.1.24"}));
  // The first expectation consumed its whole chunk, the prompt after the match included.
  EXPECT_EQ(r.results[0].output, "printenv serverip\r\nserverip=192.168.1.10\r\nkestrel> ");
  EXPECT_EQ(in.written(), "printenv serverip\nprintenv ipaddr\n");
}

// The send at position 0 fails on the liveness flag, so the expectation after it never runs. A
// send adds no entry of its own, even when it fails, which leaves the list empty.
TEST_F(BatchTest, AFailedFirstSendEndsTheBatchWithNoEntries) {
  spawn();
  alive = false;
  BatchResult r = session->expectBatch({snd("reboot -f\n"), exp("root@")}, 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->text(), "expect: Process not running");
  EXPECT_TRUE(r.results.empty());
}

// The first expectation takes all of the pending text, so the last one times out with nothing
// gathered. It still gets an entry, at index 2 because the send holds position 1.
TEST_F(BatchTest, AFailedExpectationIsTheLastEntry) {
  spawn();
  say("root@zel:~# ");
  BatchResult r = session->expectBatch({exp("root@"), snd("\n"), exp("never")}, 30ms);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err->isTimeout());
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_EQ(r.results[1].index, 2);
  EXPECT_TRUE(r.results[1].match.empty());
  EXPECT_EQ(r.results[1].output, "");
}

// Text that did not match is handed back in the entry, so a caller can see what the board said
// instead.
TEST_F(BatchTest, TheFailedEntryHoldsWhatWasGathered) {
  spawn();
  say("## Error: \"bootcmd\" not defined\r\n");
  BatchResult r = session->expectBatch({exp("Transferring control to Linux")}, 20ms);
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].output, "## Error: \"bootcmd\" not defined\r\n");
}

// Unlike a time-out, a pattern that fails to compile leaves no entry for its own step. Only the
// entry of the expectation before it, at index 0, remains.
TEST_F(BatchTest, AnExpressionThatDoesNotCompileAddsNoEntry) {
  spawn();
  say("kestrel> ");
  BatchResult r = session->expectBatch({exp("kestrel>"), exp("([0-9]+")}, 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->text(), "missing ): ([0-9]+");
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].index, 0);
}

// A step with a command code of its own.
class OddStep final : public Batcher {
 public:
  explicit OddStep(int code) : code_(code) {}
  int command() const override { return code_; }
  std::string argument() const override { return "x"; }
  // A negative time-out means that the step has none of its own.
  Duration timeout() const override { return Duration{-1}; }
  CaseList cases() const override { return {}; }

 private:
  int code_;
};

// The pending "a" would satisfy the second step, so an empty result list shows that the batch
// stopped at the unknown code. Codes on both sides of zero are tried.
TEST_F(BatchTest, AnUnknownCommandEndsTheBatch) {
  spawn();
  say("a");
  for (int code : {3, -1, 42}) {
    BatchResult r = session->expectBatch({std::make_shared<OddStep>(code), exp("a")}, 1s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err->text(), "unknown command:" + std::to_string(code));
    EXPECT_TRUE(r.results.empty());
  }
}

// A step that records when the batch says that it starts and ends.
class WatchedStep final : public Batcher {
 public:
  WatchedStep(std::shared_ptr<Batcher> step, Strings& events)
      : step_(std::move(step)), events_(events) {}
  int command() const override { return step_->command(); }
  std::string argument() const override { return step_->argument(); }
  Duration timeout() const override { return step_->timeout(); }
  CaseList cases() const override { return step_->cases(); }
  // The const hooks may still append, because constness of the step does not extend to the vector
  // behind the reference. That vector has to outlive the step.
  void onBegin() const override { events_.push_back("begin " + argument()); }
  void onEnd() const override { events_.push_back("end " + argument()); }

 private:
  std::shared_ptr<Batcher> step_;
  Strings& events_;
};

TEST_F(BatchTest, EveryStepReachedIsToldWhenItStartsAndWhenItHasEnded) {
  spawn();
  say("root@zel:~# ");
  // Declared ahead of the steps because each of them keeps a reference to it.
  Strings events;
  auto watched = [&](std::shared_ptr<Batcher> step) {
    return std::make_shared<WatchedStep>(std::move(step), events);
  };
  BatchResult r = session->expectBatch(
      {watched(snd("x")), watched(exp("root@")), watched(exp("never")), watched(exp("later"))},
      30ms);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err->isTimeout());
  // The failed step ends too; the one after it is never reached.
  EXPECT_EQ(events,
            (Strings{"begin x", "end x", "begin root@", "end root@", "begin never", "end never"}));
}

// The effective time-out is the step's own, then the batch's, then the session's, where a negative
// value passes the choice on. With a session default of 40 ms, a step with 10 ms in a batch with 1
// s waits 10 ms, and a batch with -1 ns waits 40 ms.
TEST_F(BatchTest, StepTimeOutsFallBackToTheBatchsAndThenTheSessionsDefault) {
  spawn(40ms);
  struct {
    std::shared_ptr<Batcher> step;
    Duration batchTimeout;
    Duration expected;
  } cases[] = {
      {exp("never"), 20ms, 20ms},
      {exp("never"), -1ns, 40ms},
      {std::make_shared<CasesStep>(CaseList{std::make_shared<Case>(std::make_shared<RE2>("never"))},
                                   10ms),
       1s, 10ms},
      {std::make_shared<CasesStep>(
           CaseList{std::make_shared<Case>(std::make_shared<RE2>("never"))}),
       -1ns, 40ms},
  };
  for (const auto& c : cases) {
    BatchResult r = session->expectBatch({c.step}, c.batchTimeout);
    ASSERT_FALSE(r.ok());
    // The error carries the time-out that was applied, so the choice is checked exactly, without
    // measuring elapsed time.
    EXPECT_EQ(r.err->duration(), c.expected);
    EXPECT_EQ(r.results.size(), 1u);
  }
}

TEST_F(BatchTest, ASwitchCaseStepReportsItsMatchAndWhichCase) {
  spawn();
  say("Hit any key to stop autoboot");
  BatchResult r =
      session->expectBatch({std::make_shared<CasesStep>(CaseList{
                               std::make_shared<Case>(std::make_shared<RE2>("stop with")),
                               std::make_shared<Case>(std::make_shared<RE2>("Hit any key"))})},
                           1s);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].match, Strings{"Hit any key"});
  EXPECT_EQ(r.results[0].caseIndex, 1);
}

TEST_F(BatchTest, EveryStepWaitsOneHundredMillisecondsFirst) {
  spawn();
  const auto start = std::chrono::steady_clock::now();
  // Sends wait for no answer, so two steps are enough to show two pauses of 100 ms, 200 ms
  // together.
  BatchResult r = session->expectBatch({snd("a"), snd("b")}, 1s);
  ASSERT_TRUE(r.ok());
  // A lower bound only: the pauses are sleeps of at least 100 ms each.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

}  // namespace
}  // namespace zel::expect::test
