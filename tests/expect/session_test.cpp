#include "expect/session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/output.h"
#include "expect/session_fixture.h"

namespace zel::expect::test {
namespace {

using namespace std::chrono_literals;

TEST(SpawnGenericTest, MissingInputsAreReportedInOrder) {
  Pipe pipe;
  auto full = [&] {
    GenOptions opt;
    opt.In = &pipe;
    opt.Out = &pipe;
    opt.Wait = [] { return Result(); };
    opt.Close = [] { return Result(); };
    opt.Check = [] { return true; };
    return opt;
  };
  struct {
    const char* missing;
    void (*clear)(GenOptions&);
    const char* text;
  } cases[] = {
      // Each row also lacks everything after its own field: the first missing one is reported.
      {"In", [](GenOptions& o) { o = GenOptions(); }, "In can't be <nil>"},
      {"Out",
       [](GenOptions& o) {
         o.Out = nullptr;
         o.Wait = nullptr;
       },
       "Out can't be <nil>"},
      {"Wait",
       [](GenOptions& o) {
         o.Wait = nullptr;
         o.Check = nullptr;
       },
       "Wait can't be <nil>"},
      {"Close",
       [](GenOptions& o) {
         o.Close = nullptr;
         o.Check = nullptr;
       },
       "Close can't be <nil>"},
      {"Check", [](GenOptions& o) { o.Check = nullptr; }, "Check can't be <nil>"},
  };
  for (const auto& c : cases) {
    GenOptions opt = full();
    c.clear(opt);
    auto spawned = SpawnGeneric(&opt, 1s);
    ASSERT_FALSE(spawned) << c.missing;
    EXPECT_EQ(spawned.error().text(), c.text) << c.missing;
    EXPECT_EQ(spawned.error().kind(), Error::Kind::plain) << c.missing;
  }
  auto none = SpawnGeneric(nullptr, 1s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "GenOptions is <nil>");
}

TEST_F(SessionTest, DefaultsAndTimeoutsBelowOneNanosecond) {
  struct {
    Duration given;
    Duration expected;
  } cases[] = {{0ns, 60s}, {-5s, 60s}, {1ns, 1ns}, {10s, 10s}};
  for (const auto& c : cases) {
    Pipe far;
    GenOptions opt = options();
    opt.Out = &far;
    auto spawned = SpawnGeneric(&opt, c.given);
    ASSERT_TRUE(spawned);
    EXPECT_EQ(spawned->session->defaultTimeout(), c.expected) << c.given.count();
    EXPECT_EQ(spawned->session->checkDurationValue(), 2s);
    EXPECT_FALSE(spawned->session->verboseValue());
    EXPECT_EQ(spawned->session->verboseWriterValue(), nullptr);
    // Destroyed without Close: the destructor closes; the reader ends with Out.
    (void)far.close();
    spawned->session.reset();
    EXPECT_TRUE(spawned->errors->receive());
  }
  EXPECT_EQ(closeCalls, 4);
}

TEST_F(SessionTest, OptionsApplyInOrderAndReturnTheirUndo) {
  Output sink(std::cout);
  spawn(1s, {Verbose(true), CheckDuration(5ms), Verbose(false), VerboseWriter(&sink)});
  EXPECT_FALSE(session->verboseValue());
  EXPECT_EQ(session->checkDurationValue(), 5ms);
  EXPECT_EQ(session->verboseWriterValue(), &sink);

  Option undo = CheckDuration(300ms)(*session);
  EXPECT_EQ(session->checkDurationValue(), 300ms);
  Option redo = undo(*session);
  EXPECT_EQ(session->checkDurationValue(), 5ms);
  (void)redo(*session);
  EXPECT_EQ(session->checkDurationValue(), 300ms);

  Option unset = VerboseWriter(nullptr)(*session);
  EXPECT_EQ(session->verboseWriterValue(), nullptr);
  (void)unset(*session);
  EXPECT_EQ(session->verboseWriterValue(), &sink);
}

TEST_F(SessionTest, SendWritesEachTextWholeAndInOrder) {
  spawn();
  for (const char* text : {"reboot -f\n", "", "setenv serverip 10.0.0.1\n", "x"}) {
    ASSERT_TRUE(session->Send(text)) << text;
  }
  ASSERT_TRUE(in.waitForWritten("reboot -f\nsetenv serverip 10.0.0.1\nx"));
  EXPECT_EQ(in.written(), "reboot -f\nsetenv serverip 10.0.0.1\nx");
}

TEST_F(SessionTest, SendFailsWhenTheFarEndIsNotAlive) {
  spawn();
  alive = false;
  Result sent = session->Send("nothing\n");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "expect: Process not running");
  alive = true;
  ASSERT_TRUE(session->Send("later\n"));
  ASSERT_TRUE(in.waitForWritten("later\n"));
  EXPECT_EQ(in.written(), "later\n");
}

TEST_F(SessionTest, SendAfterAFailedWriteReportsTheEndedWriter) {
  LogCapture log;
  spawn();
  in.refuseWrites();
  // The writer takes the text, so this Send succeeds; the failure shows only in the log.
  ASSERT_TRUE(session->Send("lost\n"));
  // The writer takes nothing after its failed write.
  Result sent = session->Send("after\n");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "expect: writer not running");
  std::vector<std::string> records = log.records();
  EXPECT_NE(std::find(records.begin(), records.end(), "I Write failed: pipe: write refused"),
            records.end());
}

// Writes succeed, but the far end dies with the first one.
class DyingWriter final : public WriteCloser {
 public:
  explicit DyingWriter(std::atomic<bool>& alive) : alive_(alive) {}
  Result write(std::string_view) override {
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
  GenOptions opt = options();
  opt.In = &dying;
  auto spawned = SpawnGeneric(&opt, 1s);
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(spawned->session->Send("last words\n"));
  ASSERT_TRUE(spawned->session->Close());
  (void)out.close();
  EXPECT_TRUE(spawned->errors->receive());  // the writer has ended
  std::vector<std::string> records = log.records();
  EXPECT_NE(std::find(records.begin(), records.end(), "I Write failed: <nil>"), records.end());
}

TEST_F(SessionTest, SendAfterCloseAndAfterTheSessionEndedFailsAtOnce) {
  spawn();
  ASSERT_TRUE(session->Close());
  Result sent = session->Send("late\n");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "expect: session closed");
  EXPECT_TRUE(session->Close());  // a second Close does not call the supplied one again
  EXPECT_EQ(closeCalls, 1);
}

TEST_F(SessionTest, SendAfterWaitReturnedByItselfFails) {
  spawn();
  endWait(fail("far end exited"));
  Result sent;
  do {
    sent = session->Send("x");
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
  ASSERT_TRUE(session->Close());
  // Wait has returned, but the reader still reads Out: no value yet, and bytes are still stored.
  EXPECT_FALSE(errors->receiveFor(20ms));
  say("more");
  char buffer[64];
  auto n = session->Read(buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buffer, *n), "after close, still stored\nmore");
  (void)out.close();
  Result result = errors->receive();
  EXPECT_TRUE(result);
  EXPECT_FALSE(errors->receiveFor(1ms));  // exactly one value
}

TEST_F(SessionTest, DestroyedWithoutCloseAfterOutEndedDoesNotHang) {
  spawn();
  (void)out.close();
  session.reset();
  EXPECT_EQ(closeCalls, 1);
  EXPECT_TRUE(errors->receive());
}

TEST_F(SessionTest, DestroyedWhileTheReaderIsBlockedEndsOnceOutEnds) {
  spawn();
  std::jthread owner([&] {
    // The owner ends Out from another thread while the session is being destroyed.
    std::this_thread::sleep_for(10ms);
    (void)out.close();
  });
  session.reset();
  EXPECT_TRUE(errors->receive());
}

TEST_F(SessionTest, ReadMovesPendingOutputAndReportsEndOfFileWhenEmpty) {
  spawn();
  char buffer[4];
  auto empty = session->Read(buffer);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().isEndOfFile());
  say("abcdef");
  auto first = session->Read(buffer);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(buffer, *first), "abcd");
  auto second = session->Read(buffer);
  ASSERT_TRUE(second);
  EXPECT_EQ(std::string(buffer, *second), "ef");
  EXPECT_FALSE(session->Read(buffer));
}

TEST_F(SessionTest, ReaderDropsWhatItReadWhenTheFarEndIsNotAlive) {
  spawn();
  alive = false;
  ASSERT_TRUE(out.write("dropped"));
  // The reader ends after this read; the queue gets its value once Close makes Wait return.
  ASSERT_TRUE(session->Close());
  EXPECT_TRUE(errors->receive());
  char buffer[16];
  EXPECT_FALSE(session->Read(buffer));
}

TEST_F(SessionTest, ReaderLogsEndOfFileAtVerbosityTwo) {
  LogCapture log;
  const int saved = FLAGS_v;
  FLAGS_v = 2;
  spawn();
  (void)out.close();
  ASSERT_TRUE(session->Close());
  EXPECT_TRUE(errors->receive());
  FLAGS_v = saved;
  std::vector<std::string> records = log.records();
  EXPECT_NE(std::find(records.begin(), records.end(), "I read closing down: EOF"), records.end());
}

// A writer that keeps what it is given, or fails.
class TextWriter final : public Writer {
 public:
  explicit TextWriter(bool fails = false) : fails_(fails) {}
  Result write(std::string_view bytes) override {
    if (fails_) {
      return fail("terminal gone");
    }
    text += bytes;
    return {};
  }
  std::string text;

 private:
  bool fails_;
};

TEST_F(SessionTest, VerboseSendLines) {
  TextWriter writer;
  TextWriter broken(true);
  LogCapture log;
  spawn(1s, {Verbose(true), VerboseWriter(&writer)});
  ASSERT_TRUE(session->Send("reboot -f\n"));
  EXPECT_EQ(writer.text, "Sent: \"reboot -f\\n\"\n");

  (void)VerboseWriter (&broken)(*session);
  ASSERT_TRUE(session->Send("a\tb"));
  (void)VerboseWriter(nullptr)(*session);
  ASSERT_TRUE(session->Send("\x01"));
  (void)Verbose(false)(*session);
  ASSERT_TRUE(session->Send("quiet"));

  std::vector<std::string> records = log.records();
  std::vector<std::string> expected = {
      "W Write to Verbose Writer failed: terminal gone",
      "I Sent: \"a\\tb\"",
      "I Sent: \"\\x01\"",
  };
  EXPECT_EQ(records, expected);
}

}  // namespace
}  // namespace zel::expect::test
