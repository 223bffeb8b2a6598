#include "expect/session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/jthread.h"
#include "base/output.h"
#include "expect/session_fixture.h"
#include "support/text_writer.h"

namespace zel::expect::test {
namespace {

using namespace std::chrono_literals;
using zel::test::TextWriter;

TEST(SpawnTest, MissingInputsAreReportedInOrder) {
  Pipe pipe;
  auto full = [&] {
    SpawnOptions opt;
    opt.in = &pipe;
    opt.out = &pipe;
    opt.wait = [] { return Result(); };
    opt.close = [] { return Result(); };
    opt.check = [] { return true; };
    return opt;
  };
  // The lambdas capture nothing, so they convert to plain function pointers. Each one takes fields
  // out of a complete set of options, and the spawn after it must name the first gap.
  struct {
    const char* missing;
    void (*clear)(SpawnOptions&);
    const char* text;
  } cases[] = {
      // Each row also lacks everything after its own field: the first missing one is reported.
      {"In", [](SpawnOptions& o) { o = SpawnOptions(); }, "In can't be <nil>"},
      {"Out",
       [](SpawnOptions& o) {
         o.out = nullptr;
         o.wait = nullptr;
       },
       "Out can't be <nil>"},
      {"Wait",
       [](SpawnOptions& o) {
         o.wait = nullptr;
         o.check = nullptr;
       },
       "Wait can't be <nil>"},
      {"Close",
       [](SpawnOptions& o) {
         o.close = nullptr;
         o.check = nullptr;
       },
       "Close can't be <nil>"},
      {"Check", [](SpawnOptions& o) { o.check = nullptr; }, "Check can't be <nil>"},
  };
  for (const auto& c : cases) {
    SpawnOptions opt = full();
    c.clear(opt);
    auto spawned = expect::spawn(&opt, 1s);
    ASSERT_FALSE(spawned) << c.missing;
    EXPECT_EQ(spawned.error().text(), c.text) << c.missing;
    EXPECT_EQ(spawned.error().kind(), Error::Kind::plain) << c.missing;
  }
  // A null pointer has its own message, since there are no fields to look at.
  auto none = expect::spawn(nullptr, 1s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "GenOptions is <nil>");
}

TEST_F(SessionTest, DefaultsAndTimeoutsBelowOneNanosecond) {
  struct {
    // A timeout below 1ns counts as not given and becomes 60s, which covers both 0ns and -5s; 1ns,
    // the smallest step, is kept as it is.
    Duration given;
    Duration expected;
  } cases[] = {{0ns, 60s}, {-5s, 60s}, {1ns, 1ns}, {10s, 10s}};
  for (const auto& c : cases) {
    // Each row closes its output pipe to end the reader, so the next row needs a new one. The
    // fixture's `over_` stays true after the first row's close, so in later rows `wait` returns at
    // once.
    Pipe far;
    SpawnOptions opt = options();
    opt.out = &far;
    auto spawned = expect::spawn(&opt, c.given);
    ASSERT_TRUE(spawned);
    EXPECT_EQ(spawned->session->defaultTimeout(), c.expected) << c.given.count();
    EXPECT_EQ(spawned->session->checkDurationValue(), 2s);
    EXPECT_FALSE(spawned->session->verboseValue());
    EXPECT_EQ(spawned->session->verboseWriterValue(), nullptr);
    // Destroyed without close: the destructor closes; the reader ends with `out`.
    (void)far.close();
    spawned->session.reset();
    EXPECT_TRUE(spawned->errors->receive());
  }
  EXPECT_EQ(closeCalls, 4);
}

TEST_F(SessionTest, OptionsApplyInOrderAndReturnTheirUndo) {
  Output sink(std::cout);
  // Options apply from left to right: the second Verbose overrides the first, which leaves the
  // session quiet.
  spawn(1s, {Verbose(true), CheckDuration(5ms), Verbose(false), VerboseWriter(&sink)});
  EXPECT_FALSE(session->verboseValue());
  EXPECT_EQ(session->checkDurationValue(), 5ms);
  EXPECT_EQ(session->verboseWriterValue(), &sink);

  // Applying an option returns another that restores the value it replaced, and the undo can
  // itself be undone: 5ms, then 300ms, back to 5ms, then 300ms again.
  Option undo = CheckDuration(300ms)(*session);
  EXPECT_EQ(session->checkDurationValue(), 300ms);
  Option redo = undo(*session);
  EXPECT_EQ(session->checkDurationValue(), 5ms);
  (void)redo(*session);
  EXPECT_EQ(session->checkDurationValue(), 300ms);

  // Null is a value like any other here: setting it still returns an undo that brings `sink` back.
  Option unset = VerboseWriter(nullptr)(*session);
  EXPECT_EQ(session->verboseWriterValue(), nullptr);
  (void)unset(*session);
  EXPECT_EQ(session->verboseWriterValue(), &sink);
}

TEST_F(SessionTest, SendWritesEachTextWholeAndInOrder) {
  spawn();
  // The empty text must be accepted too, yet adds nothing to what the pipe receives.
  for (const char* text : {"reboot -f\n", "", "setenv serverip 10.0.0.1\n", "x"}) {
    ASSERT_TRUE(session->send(text)) << text;
  }
  // A send succeeds once the writer has taken the text, which can be before the pipe holds it, so
  // the test has to wait for the bytes.
  ASSERT_TRUE(in.waitForWritten("reboot -f\nsetenv serverip 10.0.0.1\nx"));
  EXPECT_EQ(in.written(), "reboot -f\nsetenv serverip 10.0.0.1\nx");
}

// A tap that notes, at each piece it sees, what the session had stored by then.
class OrderTap final : public Tap {
 public:
  void sent(std::string_view text) override { note("sent " + std::string(text)); }
  void received(std::string_view bytes) override { note("received " + std::string(bytes)); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void note(std::string entry) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(entry));
  }
  std::mutex mu_;  // guards seen_
  std::vector<std::string> seen_;
};

// The tap sees a piece before any expectation can match it, and a text before it goes out: in
// its record the board's prompt always comes before the answer to it.
TEST_F(SessionTest, TheTapSeesEachPieceBeforeTheExpectationAndEachTextBeforeItGoesOut) {
  OrderTap tap;
  spawn(std::chrono::seconds(5), {TapTraffic(&tap)});
  ASSERT_TRUE(out.write("kestrel> "));
  RE2 prompt("kestrel> ");
  ASSERT_TRUE(session->expect(prompt, std::chrono::seconds(5)).ok());
  EXPECT_EQ(tap.seen(), std::vector<std::string>{"received kestrel> "});
  ASSERT_TRUE(session->send("printenv\n"));
  EXPECT_EQ(tap.seen(), (std::vector<std::string>{"received kestrel> ", "sent printenv\n"}));
  ASSERT_TRUE(in.waitForWritten("printenv\n"));
  (void)TapTraffic(nullptr)(*session);
  say("more");
  EXPECT_EQ(tap.seen().size(), 2u);
}

TEST_F(SessionTest, SendFailsWhenTheFarEndIsNotAlive) {
  spawn();
  alive = false;
  Result sent = session->send("nothing\n");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "expect: Process not running");
  // A failed liveness check refuses that one send and does not end the session. The pipe holding
  // just "later\n" shows that the refused text was not kept for later.
  alive = true;
  ASSERT_TRUE(session->send("later\n"));
  ASSERT_TRUE(in.waitForWritten("later\n"));
  EXPECT_EQ(in.written(), "later\n");
}

TEST_F(SessionTest, SendAfterAFailedWriteReportsTheEndedWriter) {
  LogCapture log;
  spawn();
  in.refuseWrites();
  // The writer takes the text, so this send succeeds; the failure shows only in the log.
  ASSERT_TRUE(session->send("lost\n"));
  // The writer takes nothing after its failed write.
  Result sent = session->send("after\n");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "expect: writer not running");
  // The second send fails because the writer has ended, and the writer logs its failure before it
  // ends, so the record can be looked up without waiting.
  std::vector<std::string> records = log.records();
  EXPECT_NE(std::find(records.begin(), records.end(), "I Write failed: pipe: write refused"),
            records.end());
}

// Writes succeed, but the far end dies with the first one.
class DyingWriter final : public WriteCloser {
 public:
  explicit DyingWriter(std::atomic<bool>& alive) : alive_(alive) {}
  Result write(std::string_view) override {
    // Clearing the flag before reporting success gives the session a good write followed by a
    // failed check. There is then no write error to show, and the log line ends in <nil>.
    alive_ = false;
    return {};
  }
  Result close() override { return {}; }

 private:
  std::atomic<bool>& alive_;
};

TEST_F(SessionTest, WriteFailedIsLoggedWithNilWhenTheCheckFailsAfterAWrite) {
  LogCapture log;
  DyingWriter dying(alive);
  SpawnOptions opt = options();
  opt.in = &dying;
  auto spawned = expect::spawn(&opt, 1s);
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(spawned->session->send("last words\n"));
  ASSERT_TRUE(spawned->session->close());
  (void)out.close();
  EXPECT_TRUE(spawned->errors->receive());  // the writer has ended
  std::vector<std::string> records = log.records();
  EXPECT_NE(std::find(records.begin(), records.end(), "I Write failed: <nil>"), records.end());
}

TEST_F(SessionTest, SendAfterCloseAndAfterTheSessionEndedFailsAtOnce) {
  spawn();
  ASSERT_TRUE(session->close());
  Result sent = session->send("late\n");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "expect: session closed");
  EXPECT_TRUE(session->close());  // a second close does not call the supplied one again
  EXPECT_EQ(closeCalls, 1);
}

TEST_F(SessionTest, SendAfterWaitReturnedByItselfFails) {
  spawn();
  endWait(fail("far end exited"));
  Result sent;
  // `wait` has returned, but the writer may run a moment longer and still take texts, so the
  // number of sends that succeed is not fixed. The error names the writer and not a closed
  // session, because nobody called close.
  do {
    sent = session->send("x");
  } while (sent);  // until the supervising task has stopped the writer
  EXPECT_EQ(sent.error().text(), "expect: writer not running");
  (void)out.close();
  Result result = errors->receive();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "far end exited");
}

TEST_F(SessionTest, ErrorQueueGetsOneValueOnlyAfterOutHasEnded) {
  spawn();
  say("after close, still stored\n");
  ASSERT_TRUE(session->close());
  // wait has returned, but the reader still reads `out`: no value yet, and bytes are still stored.
  EXPECT_FALSE(errors->receiveFor(20ms));
  say("more");
  char buffer[64];
  auto n = session->read(buffer);
  ASSERT_TRUE(n);
  // One read returns both pieces joined: 26 bytes stored before the close and 4 after it, well
  // within the 64 of the buffer.
  EXPECT_EQ(std::string(buffer, *n), "after close, still stored\nmore");
  (void)out.close();
  Result result = errors->receive();
  EXPECT_TRUE(result);
  EXPECT_FALSE(errors->receiveFor(1ms));  // exactly one value
}

TEST_F(SessionTest, DestroyedWithoutCloseAfterOutEndedDoesNotHang) {
  spawn();
  (void)out.close();
  // With no close before it, the destructor has to call the supplied one. `errors` is shared, so
  // the queue can still be read once the session is gone.
  session.reset();
  EXPECT_EQ(closeCalls, 1);
  EXPECT_TRUE(errors->receive());
}

TEST_F(SessionTest, DestroyedWhileTheReaderIsBlockedEndsOnceOutEnds) {
  spawn();
  zel::JThread owner([&] {
    // The owner ends `out` from another thread while the session is being destroyed.
    std::this_thread::sleep_for(10ms);
    (void)out.close();
  });
  session.reset();
  EXPECT_TRUE(errors->receive());
}

TEST_F(SessionTest, ReadMovesPendingOutputAndReportsEndOfFileWhenEmpty) {
  spawn();
  char buffer[4];
  // End of file means here that nothing is pending, not that the stream is over: the same session
  // delivers bytes after the next `say`. With a buffer of 4, "abcdef" comes out as "abcd" and
  // "ef", and then the store is empty again.
  auto empty = session->read(buffer);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().isEndOfFile());
  say("abcdef");
  auto first = session->read(buffer);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(buffer, *first), "abcd");
  auto second = session->read(buffer);
  ASSERT_TRUE(second);
  EXPECT_EQ(std::string(buffer, *second), "ef");
  EXPECT_FALSE(session->read(buffer));
}

TEST_F(SessionTest, ReaderDropsWhatItReadWhenTheFarEndIsNotAlive) {
  spawn();
  alive = false;
  ASSERT_TRUE(out.write("dropped"));
  // The reader ends after this read; the queue gets its value once close makes wait return.
  ASSERT_TRUE(session->close());
  // `out` is still open, so a value arriving here shows that the reader ended by itself after the
  // failed check. It also means the read below cannot run ahead of the reader.
  EXPECT_TRUE(errors->receive());
  char buffer[16];
  EXPECT_FALSE(session->read(buffer));
}

TEST_F(SessionTest, ReaderLogsEndOfFileAtVerbosityTwo) {
  LogCapture log;
  const int saved = FLAGS_v;
  // Set before spawn so that the reader sees it from its start, and put back after `receive`, when
  // the reader has ended. The flag is global to the test program.
  FLAGS_v = 2;
  spawn();
  (void)out.close();
  ASSERT_TRUE(session->close());
  EXPECT_TRUE(errors->receive());
  FLAGS_v = saved;
  std::vector<std::string> records = log.records();
  EXPECT_NE(std::find(records.begin(), records.end(), "I read closing down: EOF"), records.end());
}

// A writer that keeps what it is given, or fails.
TEST_F(SessionTest, VerboseSendLines) {
  TextWriter writer;
  TextWriter broken(true);
  LogCapture log;
  spawn(1s, {Verbose(true), VerboseWriter(&writer)});
  ASSERT_TRUE(session->send("reboot -f\n"));
  // The line is complete when `send` returns, so no wait is needed. With a working writer nothing
  // goes to the log.
  EXPECT_EQ(writer.text, "Sent: \"reboot -f\\n\"\n");

  (void)VerboseWriter (&broken)(*session);
  ASSERT_TRUE(session->send("a\tb"));
  (void)VerboseWriter(nullptr)(*session);
  ASSERT_TRUE(session->send("\x01"));
  (void)Verbose(false)(*session);
  ASSERT_TRUE(session->send("quiet"));

  std::vector<std::string> records = log.records();
  std::vector<std::string> expected = {
      "W Write to Verbose Writer failed: terminal gone",
      "I Sent: \"a\\tb\"",
      "I Sent: \"\\x01\"",
  };
  // Comparing the whole list also proves what is absent. The failing writer costs a warning and
  // its line goes to the log instead, a null writer logs without a warning, and neither the first
  // send nor the quiet one leaves a record.
  EXPECT_EQ(records, expected);
}

}  // namespace
}  // namespace zel::expect::test
