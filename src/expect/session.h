// Session: an expect session over a pair of byte streams that the caller supplies.
//
// The session writes sent texts to `in`, gathers what `out` delivers into its pending output, and
// lets expectations wait for that text to match. It knows nothing of serial ports or boards.
//
// Order of calls:
//   1. spawn(&opt, timeout, {options}) makes the session and starts its supervising task, which
//      starts the writer task (`in`) and the reader task (`out`) and then calls opt.wait.
//   2. Any number of send, expect, expectSwitchCase, expectBatch and read, from one thread at a
//      time (the engine has no lock of its own for that). Options may be applied on that thread.
//   3. close() calls opt.close. opt.wait must return once opt.close has been called; the
//      supervising task then stops the writer and waits for the reader.
//   4. The owner ends `out` (closes the port, so that a pending read fails). The reader task ends
//      at its next failed read; the error queue then receives opt.wait's result. Steps 3 and 4
//      may come in either order, and `out` may also end by itself (a device that went away).
//   5. The session is destroyed. The destructor calls close() if nobody did, then joins all three
//      tasks: it returns at once when step 4 has happened, and otherwise waits for `out` to end.
//      So end `out` before destroying the session, and keep the two streams, and what the
//      functions of SpawnOptions use, alive until the session is destroyed.
//
// send after the writer task has ended (a failed write, or the session is over) fails at once
// with "expect: writer not running"; send after close() fails with "expect: session closed".
//
// Thread-safety: the reader task appends to the pending output under `mu_`; everything else runs
// on the calling thread. opt.check is called from the reader, the writer and the calling thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <re2/re2.h>

#include "base/error.h"
#include "base/io.h"
#include "base/jthread.h"
#include "base/mutex.h"
#include "expect/batch.h"
#include "expect/channels.h"
#include "expect/expecter.h"
#include "expect/status.h"

namespace zel::expect {

class Session;

// What the caller gives spawn; the session keeps a copy. The streams are not owned: the caller
// closes them, the engine never does.
struct SpawnOptions {
  WriteCloser* in = nullptr;      // receives the sent texts
  Reader* out = nullptr;          // delivers what the far end says
  std::function<Result()> wait;   // returns when the session is over
  std::function<Result()> close;  // ends the session; called by Session::close
  std::function<bool()> check;    // liveness: true while the far end is alive
};

// Sees the session's traffic as it passes: sent() with each text that send() hands to the writer
// task, on the calling thread, just before the hand-over (a hand-over that fails, to a writer
// that has ended, is seen too: send() returns its error); received() with each piece that the
// reader task stores, on that task, just before it is stored, so that a tap sees each piece before
// any expectation can match it and answer it with a send. Both must return quickly (no waiting on a
// disk or on a lock held for long): the engine waits for them. The board's transcript
// (driver/transcript.h) is one.
class Tap {
 public:
  virtual ~Tap() = default;
  virtual void sent(std::string_view text) = 0;
  virtual void received(std::string_view bytes) = 0;
};

// A change of one setting of a session. Applying it returns the Option that sets the field back
// to the value it had before.
struct Option {
  std::function<Option(Session&)> apply;

  Option operator()(Session& session) const { return apply(session); }
};

// The interval of the periodic drain during an expectation (default 2 s).
[[nodiscard]] Option CheckDuration(Duration interval);
// The pause before each step of a batch, so that the far end has taken one text before the next
// goes out (default kDefaultStepPause).
[[nodiscard]] Option StepPause(Duration pause);
inline constexpr Duration kDefaultStepPause = std::chrono::milliseconds(100);
// Echo sent texts and matches (default off).
[[nodiscard]] Option Verbose(bool on);
// Where verbose lines go; null (the default) sends them to the log at info level.
[[nodiscard]] Option VerboseWriter(Writer* writer);
// Who sees the traffic (default: nobody). `tap` must outlive the session.
[[nodiscard]] Option TapTraffic(Tap* tap);

struct Spawned {
  std::unique_ptr<Session> session;
  std::shared_ptr<ErrorQueue> errors;  // receives opt.wait's result once; may be ignored
};

// Makes a session and starts its tasks. `timeout` is the default time-out of an expectation
// (60 s when it is below 1 ns); the options are applied in order, so a later one wins.
// Fails, with no session, when opt or one of its five members is missing.
[[nodiscard]] std::expected<Spawned, Error> spawn(const SpawnOptions* opt, Duration timeout,
                                                  const std::vector<Option>& opts = {});

class Session final : public Expecter {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Calls close() if nobody did, then joins the tasks; see the order of calls above.
  ~Session() override;

  [[nodiscard]] Result send(std::string_view text) override;
  [[nodiscard]] ExpectResult expect(const RE2& re, Duration timeout) override;
  [[nodiscard]] SwitchCaseResult expectSwitchCase(const CaseList& cases, Duration timeout) override;
  [[nodiscard]] BatchResult expectBatch(const Batch& batch, Duration timeout) override;
  [[nodiscard]] Result close() override;

  // Moves pending output into `buffer`; Error::endOfFile() when there is none.
  [[nodiscard]] std::expected<std::size_t, Error> read(std::span<char> buffer);

  // The current settings.
  Duration defaultTimeout() const { return timeout_; }
  Duration checkDurationValue() const { return chkDuration_; }
  Duration stepPauseValue() const { return stepPause_; }
  bool verboseValue() const { return verbose_; }
  Writer* verboseWriterValue() const { return verboseWriter_; }

 private:
  friend std::expected<Spawned, Error> spawn(const SpawnOptions*, Duration,
                                             const std::vector<Option>&);
  friend Option CheckDuration(Duration);
  friend Option StepPause(Duration);
  friend Option Verbose(bool);
  friend Option VerboseWriter(Writer*);
  friend Option TapTraffic(Tap*);

  Session(const SpawnOptions& opt, Duration timeout);

  void start(std::shared_ptr<ErrorQueue> errors);
  void waitForSession(const std::shared_ptr<ErrorQueue>& errors);
  void writeLoop();
  void readLoop();
  // Moves all of `out_` to the end of `acc`; the number of bytes moved.
  std::size_t drain(std::string& acc);
  // What a taken case does: the verbose line, its send, its tag. Empties `acc` into the result;
  // nothing when the expectation goes on.
  std::optional<SwitchCaseResult> takeCase(Caser& taken, const TagStatus& ts, const RE2& re,
                                           std::vector<std::string> match, int index,
                                           std::string& acc);
  void verboseLine(const std::string& line, const std::string& logRecord, bool logOnFailure);

  // Constant after spawn.
  SpawnOptions opt_;
  Handoff snd_;  // texts from send to the writer task
  Signal rcv_;   // "new bytes" from the reader task to a waiting expectation

  // Settings: changed by options, read on the calling thread.
  Duration timeout_;
  Duration chkDuration_;
  Duration stepPause_ = kDefaultStepPause;
  bool verbose_ = false;
  Writer* verboseWriter_ = nullptr;
  // Read by the reader task too; an option may change it while the session runs.
  std::atomic<Tap*> tap_{nullptr};

  // The pending output: the reader task appends, the calling thread takes.
  Mutex mu_;
  std::string out_ GUARDED_BY(mu_);
  std::size_t outPos_ GUARDED_BY(mu_) = 0;  // read position in out_

  std::atomic<bool> closed_{false};  // close() has been called

  // The supervising task starts the writer and the reader and joins them; the destructor joins
  // the supervising task only. Last members: they end before anything above is destroyed.
  zel::JThread writer_;
  zel::JThread reader_;
  zel::JThread supervisor_;
};

}  // namespace zel::expect
