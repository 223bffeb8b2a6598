#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/jthread.h"
#include "expect/session.h"
#include "expect/session_fixture.h"
#include "support/text_writer.h"

namespace zel::expect::test {
namespace {

using namespace std::chrono_literals;
using zel::test::TextWriter;

using Strings = std::vector<std::string>;

// Quiet keeps RE2 from logging patterns that do not compile. The object is made all the same and
// carries the error, which the test with "(unclosed" relies on.
std::shared_ptr<const RE2> re(const std::string& pattern) {
  return std::make_shared<const RE2>(pattern, RE2::Quiet);
}

// The tag function holds copies of the tag and status, so the case stays valid after the caller's
// table row is gone. A budget of 0 retries makes the first retry() answer false.
std::shared_ptr<Case> tagged(const std::string& pattern, Tag tag, int retries = 0,
                             std::string send = {}, std::optional<Status> status = std::nullopt) {
  return std::make_shared<Case>(
      re(pattern), std::move(send),
      [tag, status] {
        return TagStatus{tag, status};
      },
      retries);
}

class ExpectTest : public SessionTest {};

TEST_F(ExpectTest, MatchesTextThatArrivesWhileWaiting) {
  spawn();
  zel::JThread board([&] { (void)out.write("U-Boot 1.1.4\r\nHit any key to stop autoboot:  1"); });
  ExpectResult r = session->expect(RE2("stop autoboot"), 5s);
  ASSERT_TRUE(r.ok()) << r.err->text();
  EXPECT_EQ(r.match, Strings{"stop autoboot"});
  // All that was gathered until the match, whether or not the last bytes came in the same chunk.
  EXPECT_TRUE(r.output.starts_with("U-Boot 1.1.4\r\nHit any key to stop autoboot")) << r.output;
}

// Groups are numbered by their opening parenthesis. The outer pair is group 1 and spans the whole
// pattern, so the first two texts are equal; group 2 is the name after "stop with" and group 3 the
// name after "type".
TEST_F(ExpectTest, MatchListHoldsEveryGroupAndEmptyTextsForGroupsNotTakingPart) {
  const char* banner =
      "(stop with '([a-z]+)'|Hit any key to stop autoboot|type '([a-z]+)' to enter u-boot console)";
  struct {
    const char* said;
    Strings match;
  } cases[] = {
      {"Press stop with 'tpl' now", {"stop with 'tpl'", "stop with 'tpl'", "tpl", ""}},
      {"Hit any key to stop autoboot:  2",
       {"Hit any key to stop autoboot", "Hit any key to stop autoboot", "", ""}},
      {"type 'gl' to enter u-boot console",
       {"type 'gl' to enter u-boot console", "type 'gl' to enter u-boot console", "", "gl"}},
  };
  spawn();
  for (const auto& c : cases) {
    say(c.said);
    ExpectResult r = session->expect(RE2(banner), 1s);
    ASSERT_TRUE(r.ok()) << c.said;
    EXPECT_EQ(r.match, c.match) << c.said;
    EXPECT_EQ(r.output, c.said);
  }
  // Leftmost-first: the first alternative that matches at the leftmost position wins.
  say("ab");
  // On "ab" the first group settles for "a" and leaves "b" to the second. A longest-first choice
  // would give "ab" and an empty text.
  ExpectResult first = session->expect(RE2("(a|ab)(b?)"), 1s);
  EXPECT_EQ(first.match, (Strings{"ab", "a", "b"}));
}

TEST_F(ExpectTest, AMatchConsumesEverythingDrainedAndLeavesLaterText) {
  spawn();
  say("root@zel:~# reboot -f\nrest of the line");
  ExpectResult first = session->expect(RE2("root@"), 1s);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.output, "root@zel:~# reboot -f\nrest of the line");

  say("later text");
  // A time-out of zero still drains what is pending, which is why "later text" is handed back.
  // Being handed back also consumes it: the third call sees "newest" alone.
  ExpectResult second = session->expect(RE2("rest"), 0ns);  // already consumed
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.err->isTimeout());
  EXPECT_EQ(second.output, "later text");
  EXPECT_TRUE(second.match.empty());

  say("newest");
  ExpectResult third = session->expect(RE2("new"), 1s);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third.output, "newest");
}

// "second" stands earlier in the text, yet the case at index 0 wins, because list order counts
// before position in the text.
TEST_F(ExpectTest, TheFirstCaseInListOrderWins) {
  spawn();
  say("second, then first");
  SwitchCaseResult r = session->expectSwitchCase(
      {std::make_shared<Case>(re("first")), std::make_shared<Case>(re("second"))}, 1s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.index, 0);
  EXPECT_EQ(r.match, Strings{"first"});
}

TEST_F(ExpectTest, ASilentFarEndEndsTheWaitWithTheGatheredText) {
  spawn();
  say("Password: ");
  ExpectResult r = session->expect(RE2("never"), 30ms);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err->isTimeout());
  // The text gives whole seconds, so 30 ms reads as 0, while duration() keeps the exact value.
  EXPECT_EQ(r.err->text(), "expect: timer expired after 0 seconds");
  EXPECT_EQ(r.err->duration(), 30ms);
  EXPECT_EQ(r.output, "Password: ");
  EXPECT_TRUE(r.match.empty());
}

// Even -1 ns, the smallest negative value, selects the 25 ms given to spawn().
TEST_F(ExpectTest, ANegativeTimeOutMeansTheSessionsDefault) {
  spawn(25ms);
  ExpectResult r = session->expect(RE2("never"), -1ns);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->duration(), 25ms);
}

TEST_F(ExpectTest, ATimeOutTooLongForTheClockStillWaits) {
  spawn();
  zel::JThread board([&] { (void)out.write("kestrel> "); });
  ExpectResult r = session->expect(RE2("kestrel>"), Duration::max());
  EXPECT_TRUE(r.ok());
}

TEST_F(ExpectTest, ATimeOutOfZeroStillMatchesWhatIsPending) {
  spawn();
  say("kestrel> ");
  ExpectResult hit = session->expect(RE2("([0-9a-zA-Z]+)>"), 0ns);
  ASSERT_TRUE(hit.ok());
  // The group stops before the ">", so the name comes without the prompt sign.
  EXPECT_EQ(hit.match, (Strings{"kestrel>", "kestrel"}));

  say("no prompt");
  ExpectResult miss = session->expect(RE2(">"), 0ns);
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.err->text(), "expect: timer expired after 0 seconds");
  EXPECT_EQ(miss.output, "no prompt");
}

TEST_F(ExpectTest, DrainsOnSignalsDoNotRestartTheTimer) {
  spawn();
  std::atomic<bool> stop{false};
  zel::JThread chatty([&] {
    // Keeps talking for far longer than the time-out, then says what would match.
    for (int i = 0; i < 2000 && !stop; ++i) {
      (void)out.write(".");
      std::this_thread::sleep_for(1ms);
    }
    if (!stop) {
      (void)out.write("END");
    }
  });
  ExpectResult r = session->expect(RE2("END"), 30ms);
  stop = true;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err->isTimeout());
  EXPECT_NE(r.output.find('.'), std::string::npos);
}

TEST_F(ExpectTest, BytesFoundByTheTimersDrainKeepTheWaitAlive) {
  // The far end speaks while the expectation checks liveness, so the reader's signal finds
  // nobody waiting and the bytes stay pending until a tick or the timer's expiry drains them.
  // After every drain there are new bytes, so each expiry finds some and restarts the timer.
  spawn();
  int spoken = 0;
  // Runs on each liveness check, which makes the number of checks the clock of this test. Checks 1
  // to 39 add a dot and the 40th adds "END", so the output is 39 dots and "END".
  onCheck = [&] {
    ++spoken;
    say(spoken < 40 ? "." : "END");
  };
  ExpectResult alive40 = session->expect(RE2("END"), 20ms);  // 40 checks: many time-outs long
  ASSERT_TRUE(alive40.ok()) << alive40.err->text();
  EXPECT_EQ(alive40.output, std::string(39, '.') + "END");

  // Here the far end falls silent from the 30th check on. The 29 dashes prolong the wait, then an
  // expiry that finds nothing new ends it.
  spoken = 0;
  onCheck = [&] {
    if (++spoken < 30) {
      say("-");
    }
  };
  ExpectResult silent = session->expect(RE2("END"), 20ms);
  ASSERT_FALSE(silent.ok());
  EXPECT_TRUE(silent.err->isTimeout());
  EXPECT_EQ(silent.output, std::string(29, '-'));
}

// The wait ends with the liveness error although 5 s were allowed. No case was taken, so the index
// is -1, but the pending text is still returned.
TEST_F(ExpectTest, AFarEndThatIsNotAliveEndsTheWait) {
  spawn();
  say("last words");
  alive = false;
  SwitchCaseResult r = session->expectSwitchCase({std::make_shared<Case>(re("never"))}, 5s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->text(), "expect: Process not running");
  EXPECT_EQ(r.index, -1);
  EXPECT_EQ(r.output, "last words");
}

TEST_F(ExpectTest, AFarEndThatDiesAfterItsLastWordsStillHasThemMatched) {
  // The far end's last text is stored just before the liveness check fails: the drain after the
  // failed check finds it, so the wait goes on and the next match pass takes it.
  spawn();
  int checks = 0;
  onCheck = [&] {
    // Only the first check speaks and then drops the liveness flag, in that order, so the text is
    // there when the check reports failure. The count of 1 at the end shows that the match came
    // before another check.
    if (++checks == 1) {
      say("## Transferring control to Linux");
      alive = false;
    }
  };
  ExpectResult r = session->expect(RE2("Transferring control"), 40ms);
  ASSERT_TRUE(r.ok()) << r.err->text();
  EXPECT_EQ(r.output, "## Transferring control to Linux");
  EXPECT_EQ(checks, 1);
}

// A non-zero status code becomes the error even under TagOK, and a zero code gives none even under
// TagFail. An unknown tag always gives code 2, whatever the status holds: tag 7 with code 5 still
// reports 2. TagContinue with no retries left ends the call with its status, as TagOK would.
TEST_F(ExpectTest, TagsOfATakenCase) {
  struct {
    const char* name;
    Tag tag;
    std::optional<Status> status;
    std::optional<std::string> error;  // the error's text
    std::uint32_t code;
  } cases[] = {
      {"ok", TagOK, Status{0, "fine"}, std::nullopt, 0},
      {"ok with a code", TagOK, Status{9, "denied"}, "denied", 9},
      {"fail without a code", TagFail, Status{0, "no"}, std::nullopt, 0},
      {"fail with a code", TagFail, Status{2, "failed"}, "failed", 2},
      {"none, no status", TagNone, std::nullopt, std::nullopt, 0},
      {"unknown", Tag(7), Status{5, "bad"}, "Tag: 7 unknown, err: bad", 2},
      {"unknown, no status", Tag(-1), std::nullopt, "Tag: -1 unknown, err: <nil>", 2},
      {"continue, no retries left", TagContinue, Status{4, "late"}, "late", 4},
  };
  spawn();
  for (const auto& c : cases) {
    say("ready");
    SwitchCaseResult r = session->expectSwitchCase({tagged("ready", c.tag, 0, {}, c.status)}, 1s);
    EXPECT_EQ(r.index, 0) << c.name;
    EXPECT_EQ(r.output, "ready") << c.name;
    EXPECT_EQ(r.match, Strings{"ready"}) << c.name;
    // Compared first, because the error's text, kind and code may be read only when there is an
    // error.
    ASSERT_EQ(r.err.has_value(), c.error.has_value()) << c.name;
    if (c.error) {
      EXPECT_EQ(r.err->text(), *c.error) << c.name;
      EXPECT_EQ(r.err->kind(), Error::Kind::status) << c.name;
      EXPECT_EQ(r.err->code(), c.code) << c.name;
    }
  }
}

TEST_F(ExpectTest, TagContinueSendsAndWaitsAgainWhileRetriesLast) {
  // The far end answers while the expectation is still sending, so its signal may be lost: a
  // short check interval keeps the tick that then finds the answer near.
  spawn(5s, {CheckDuration(10ms)});
  zel::JThread board([&] {
    // Answers each "next" with another "more?".
    for (std::string expected = "next\n"; expected.size() <= 3 * 5; expected += "next\n") {
      if (!in.waitForWritten(expected)) {
        return;
      }
      (void)out.write("more?");
    }
  });
  auto more = tagged("more\\?", TagContinue, 2, "next\n");
  say("more?");
  SwitchCaseResult r = session->expectSwitchCase({more, std::make_shared<Case>(re("never"))}, 5s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.index, 0);
  EXPECT_EQ(r.output, "more?");  // only what came after the last continue
  ASSERT_TRUE(in.waitForWritten("next\nnext\nnext\n"));
  EXPECT_EQ(in.written(), "next\nnext\nnext\n");  // three matches: retried twice, then done
  EXPECT_EQ(more->retries, -1);
}

TEST_F(ExpectTest, TagNextIsTakenOnlyWhileRetryAnswersTrue) {
  spawn(5s, {CheckDuration(10ms)});
  auto skipped = tagged("x", TagNext, 0);
  say("x");
  SwitchCaseResult r = session->expectSwitchCase({skipped, std::make_shared<Case>(re("x"))}, 1s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.index, 1);
  EXPECT_EQ(skipped->retries, -1);

  auto next = tagged("x", TagNext, 1, "ack\n");
  zel::JThread board([&] {
    if (in.waitForWritten("ack\n")) {
      (void)out.write("y");
    }
  });
  say("x");
  SwitchCaseResult goOn = session->expectSwitchCase({next, std::make_shared<Case>(re("y"))}, 5s);
  ASSERT_TRUE(goOn.ok());
  EXPECT_EQ(goOn.index, 1);
  EXPECT_EQ(goOn.output, "y");
}

TEST_F(ExpectTest, TheSendTextOfATakenCaseIsExpandedWithItsGroups) {
  spawn();
  say("ipaddr=192.168.1.24 board=zel");
  // After C++ escaping the send text holds \1 and \\2. The first is replaced by group 1, the
  // address; the doubled backslash becomes a single one, and the 2 after it stays a plain digit.
  auto c = std::make_shared<Case>(re("ipaddr=([0-9.]+) board=(\\w+)"), "ping \\1 # \\\\2\n");
  SwitchCaseResult r = session->expectSwitchCase({c}, 1s);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(in.waitForWritten("\n"));
  EXPECT_EQ(in.written(), "ping 192.168.1.24 # \\2\n");
}

// The match is made before the send is tried, so index, output and match are filled in although
// the call reports an error. The error quotes the text that could not be sent, with its newline
// escaped.
TEST_F(ExpectTest, AFailedSendOfATakenCaseEndsTheCall) {
  spawn();
  ASSERT_TRUE(session->close());
  say("login:");  // the reader still stores what arrives after close
  SwitchCaseResult r =
      session->expectSwitchCase({std::make_shared<Case>(re("login:"), "root\n")}, 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->text(), "failed to send: \"root\\n\" err: expect: session closed");
  EXPECT_EQ(r.index, 0);
  EXPECT_EQ(r.output, "login:");
  EXPECT_EQ(r.match, Strings{"login:"});
}

// A case whose expression cannot be had.
class BrokenCase final : public Caser {
 public:
  // Fails in place of returning a pattern, which Case itself does only for a pattern that does not
  // compile.
  std::expected<std::shared_ptr<const RE2>, Error> expression() override {
    return std::unexpected(Error::plain("no expression"));
  }
  std::string sendText() override { return {}; }
  TagStatus tagStatus() override { return {}; }
  bool retry() override { return false; }
};

TEST_F(ExpectTest, ACaseWithoutItsExpressionEndsTheCallAtOnce) {
  spawn();
  say("anything");
  // The first case would match the pending text, but the broken one behind it ends the call before
  // any match is taken. The index stays at -1, the output is empty, and the match list holds one
  // empty text instead of none.
  SwitchCaseResult broken = session->expectSwitchCase(
      {std::make_shared<Case>(re("anything")), std::make_shared<BrokenCase>()}, 1s);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.err->text(), "no expression");
  EXPECT_EQ(broken.index, -1);
  EXPECT_EQ(broken.output, "");
  EXPECT_EQ(broken.match, Strings{""});

  SwitchCaseResult bad = session->expectSwitchCase({std::make_shared<Case>(re("(unclosed"))}, 1s);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err->text(), "missing ): (unclosed");

  // A case without an expression never matches; the text is still pending.
  SwitchCaseResult skip =
      session->expectSwitchCase({std::make_shared<Case>(), std::make_shared<Case>(re("any"))}, 1s);
  ASSERT_TRUE(skip.ok());
  // The case without a pattern is skipped but keeps its place, so the second case is still index
  // 1.
  EXPECT_EQ(skip.index, 1);
}

// A budget of 2 answers true at 2 and 1, then false at 0 and -1, and ends at -2. Decrementing goes
// on below zero, so the final value also tells how often retry() was asked.
TEST(CaseTest, RetryAnswersWhetherTheBudgetWasAboveZeroAndAlwaysDecrements) {
  struct {
    int budget;
    std::vector<bool> answers;
    int after;
  } cases[] = {
      {2, {true, true, false, false}, -2},
      {0, {false}, -1},
      {-1, {false, false}, -3},
  };
  for (const auto& c : cases) {
    Case k(nullptr, {}, {}, c.budget);
    std::vector<bool> answers;
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      answers.push_back(k.retry());
    }
    EXPECT_EQ(answers, c.answers) << c.budget;
    EXPECT_EQ(k.retries, c.after) << c.budget;
  }
}

// The default status has a message but code 0, and Err() goes by the code, so it does not count as
// an error.
TEST(CaseTest, TagWithoutATagFunction) {
  Case k;
  TagStatus ts = k.tagStatus();
  EXPECT_EQ(ts.tag, TagNone);
  ASSERT_TRUE(ts.status);
  EXPECT_EQ(ts.status->code, 0u);
  EXPECT_EQ(ts.status->Error(), "no Tag set");
  EXPECT_FALSE(Err(ts.status));
}

// Four settings are tried in turn on one session: a working writer, a failing one, none, and
// verbose off. Only the second and third reach the log, as a warning and as the match line, so
// exactly two records are expected.
TEST_F(ExpectTest, VerboseMatchLines) {
  TextWriter writer;
  TextWriter broken(true);
  LogCapture log;
  spawn(1s, {Verbose(true), VerboseWriter(&writer)});
  say("a\"bb\nc");
  ASSERT_TRUE(session->expect(RE2("(b+)"), 1s).ok());
  // The writer gets the buffer raw, with its quote and line break intact, and a newline at the
  // end. In the log the buffer is quoted and its tab escaped.
  EXPECT_EQ(writer.text, "Match for RE: \"(b+)\" found: [\"bb\" \"bb\"] Buffer: a\"bb\nc\n");

  (void)VerboseWriter (&broken)(*session);
  say("x");
  ASSERT_TRUE(session->expect(RE2("x"), 1s).ok());
  (void)VerboseWriter(nullptr)(*session);
  say("y\tz");
  ASSERT_TRUE(session->expect(RE2("z"), 1s).ok());
  (void)Verbose(false)(*session);
  say("quiet");
  ASSERT_TRUE(session->expect(RE2("quiet"), 1s).ok());

  Strings expected = {
      "W Write to Verbose Writer failed: terminal gone",
      "I Match for RE: \"z\" found: [\"z\"] Buffer: \"y\\tz\"",
  };
  EXPECT_EQ(log.records(), expected);
}

}  // namespace
}  // namespace zel::expect::test
