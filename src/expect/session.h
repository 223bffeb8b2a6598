// GExpect: an expect session over a pair of byte streams that the caller supplies.
//
// The session writes sent texts to In, gathers what Out delivers into its pending output, and lets
// expectations wait for that text to match. It knows nothing of serial ports or boards.
//
// Order of calls:
//   1. SpawnGeneric(&opt, timeout, {options}) makes the session and starts its supervising task,
//      which starts the writer task (In) and the reader task (Out) and then calls opt.Wait.
//   2. Any number of Send, Expect, ExpectSwitchCase, ExpectBatch and Read, from one thread at a
//      time (the engine has no lock of its own for that). Options may be applied on that thread.
//   3. Close() calls opt.Close. opt.Wait must return once opt.Close has been called; the
//      supervising task then stops the writer and waits for the reader.
//   4. The owner ends Out (closes the port, so that a pending read fails). The reader task ends
//      at its next failed read; the error queue then receives opt.Wait's result. Steps 3 and 4
//      may come in either order, and Out may also end by itself (a device that went away).
//   5. The session is destroyed. The destructor calls Close() if nobody did, then joins all three
//      tasks: it returns at once when step 4 has happened, and otherwise waits for Out to end. So
//      end Out before destroying the session, and keep In, Out and the functions of GenOptions
//      alive until the session is destroyed.
//
// Send after the writer task has ended (a failed write, or the session is over) fails at once with
// "expect: writer not running"; Send after Close() fails with "expect: session closed".
//
// Thread-safety: the reader task appends to the pending output under `mu`; everything else runs on
// the calling thread. opt.Check is called from the reader, the writer and the calling thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <re2/re2.h>

#include "base/error.h"
#include "base/io.h"
#include "expect/batch.h"
#include "expect/channels.h"
#include "expect/expecter.h"
#include "expect/status.h"

namespace zel::expect {

class GExpect;

// What the caller gives SpawnGeneric. The streams are not owned: the caller closes them, the
// engine never does.
struct GenOptions {
  WriteCloser* In = nullptr;      // receives the sent texts
  Reader* Out = nullptr;          // delivers what the far end says
  std::function<Result()> Wait;   // returns when the session is over
  std::function<Result()> Close;  // ends the session; called by GExpect::Close
  std::function<bool()> Check;    // liveness: true while the far end is alive
};

// A change of one setting of a session. Applying it returns the Option that sets the field back
// to the value it had before.
struct Option {
  std::function<Option(GExpect&)> apply;

  Option operator()(GExpect& session) const { return apply(session); }
};

// The interval of the periodic drain during an expectation (default 2 s).
[[nodiscard]] Option CheckDuration(Duration interval);
// Echo sent texts and matches (default off).
[[nodiscard]] Option Verbose(bool on);
// Where verbose lines go; null (the default) sends them to the log at info level.
[[nodiscard]] Option VerboseWriter(Writer* writer);

struct Spawned {
  std::unique_ptr<GExpect> session;
  std::shared_ptr<ErrorQueue> errors;  // receives opt.Wait's result once; may be ignored
};

// Makes a session and starts its tasks. `timeout` is the default time-out of an expectation
// (60 s when it is below 1 ns); the options are applied in order, so a later one wins.
// Fails, with no session, when opt or one of its five members is missing.
[[nodiscard]] std::expected<Spawned, Error> SpawnGeneric(const GenOptions* opt, Duration timeout,
                                                         const std::vector<Option>& opts = {});

class GExpect final : public Expecter {
 public:
  GExpect(const GExpect&) = delete;
  GExpect& operator=(const GExpect&) = delete;
  // Calls Close() if nobody did, then joins the tasks; see the order of calls above.
  ~GExpect() override;

  [[nodiscard]] Result Send(std::string_view text) override;
  [[nodiscard]] ExpectResult Expect(const RE2& re, Duration timeout) override;
  [[nodiscard]] SwitchCaseResult ExpectSwitchCase(const CaseList& cases, Duration timeout) override;
  [[nodiscard]] BatchResult ExpectBatch(const Batch& batch, Duration timeout) override;
  [[nodiscard]] Result Close() override;

  // Moves pending output into `buffer`; Error::endOfFile() when there is none.
  [[nodiscard]] std::expected<std::size_t, Error> Read(std::span<char> buffer);

  // The current settings.
  Duration defaultTimeout() const { return timeout; }
  Duration checkDurationValue() const { return chkDuration; }
  bool verboseValue() const { return verbose; }
  Writer* verboseWriterValue() const { return verboseWriter; }

 private:
  friend std::expected<Spawned, Error> SpawnGeneric(const GenOptions*, Duration,
                                                    const std::vector<Option>&);
  friend Option CheckDuration(Duration);
  friend Option Verbose(bool);
  friend Option VerboseWriter(Writer*);

  GExpect(const GenOptions& opt, Duration timeout);

  void start(std::shared_ptr<ErrorQueue> errors);
  void waitForSession(const std::shared_ptr<ErrorQueue>& errors);
  void writeLoop();
  void readLoop();
  bool check();
  // Moves all of `out` to the end of `acc`; the number of bytes moved.
  std::size_t drain(std::string& acc);
  // What a taken case does: the verbose line, its send, its tag. Empties `acc` into the result;
  // nothing when the expectation goes on.
  std::optional<SwitchCaseResult> takeCase(Caser& taken, const TagStatus& ts, const RE2& re,
                                           std::vector<std::string> match, int index,
                                           std::string& acc);
  void verboseLine(const std::string& line, const std::string& logRecord, bool logOnFailure);

  // Constant after SpawnGeneric.
  GenOptions opt;
  Handoff snd;              // texts from Send to the writer task
  Signal rcv;               // "new bytes" from the reader task to a waiting expectation
  std::shared_mutex chkMu;  // held shared while chk runs
  std::function<bool(GExpect&)> chk;
  std::function<Result(GExpect&)> cls;

  // Settings: changed by options, read on the calling thread.
  Duration timeout;
  Duration chkDuration;
  bool verbose = false;
  Writer* verboseWriter = nullptr;

  std::mutex mu;  // guards out and outPos
  std::string out;
  std::size_t outPos = 0;  // read position in out

  std::atomic<bool> closed{false};  // Close() has been called

  // The supervising task starts the writer and the reader and joins them; the destructor joins
  // the supervising task only. Last members: they end before anything above is destroyed.
  std::jthread writer;
  std::jthread reader;
  std::jthread supervisor;
};

}  // namespace zel::expect
