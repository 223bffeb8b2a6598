// Transcript: the record of one run that support asks for.
//
// Every run that gets past its command line writes one file: the program's version, its command
// line, the system and the host's adapters; the ports found; the addresses used; every text sent
// to the board and every line it printed; avrdude's output; what the program itself printed on
// standard output and error; the file server's records; each stage with its time and how it
// ended; and the end with the exit status. Each line starts with the local time to the
// millisecond and a tag of what it is ("board", "sent", "out", "err", "avrdude", "tftp", "==" for
// the program's own notes). Every text is escaped as for a terminal (fileserver::shownOnTerminal),
// so the file shows control characters as "\xhh" and never carries an escape sequence; a carriage
// return before a line feed ends the board's line.
//
// The interactive console that may follow the update is not recorded (users type passwords
// there): stopRecording() says in the file where the recording stopped. Past limits.bytes the
// board's, the tool's and the outputs' lines are no longer written, and the file says so; the
// program's notes, the file server's records and the end still are.
//
// The file lies in a folder of its own, named zelflash-YYYYMMDD-HHMMSS.txt by the local date and
// time of its start ("-02" to "-99" behind that when two runs start in the same second); making
// it removes the oldest transcripts of the folder beyond limits.kept.
//
// Writing never slows the dialogue: every call only queues its line (at most limits.queued bytes
// wait; a line past that is dropped and counted, and the file says how many) and a thread of the
// transcript's own writes them, unbuffered, to the file. finish() writes the end and joins it.
//
// Thread-safe: sent() comes from the driver's thread, received() from the session's reader,
// toolLine() from avrdude's two copier threads, the outputs' copies from any thread that prints.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/jthread.h"
#include "base/mutex.h"
#include "base/output.h"
#include "expect/session.h"
#include "fileserver/journal.h"
#include "platform/network.h"
#include "platform/serial.h"

namespace zel::driver {

struct TranscriptLimits {
  std::size_t kept = 20;         // transcripts kept in the folder, the new one among them
  std::size_t bytes = 4 << 20;   // recorded text written before the recording stops
  std::size_t queued = 1 << 20;  // bytes waiting for the writer thread
};

class Transcript final : public expect::Tap {
 public:
  // Makes the folder when it is missing, the new file in it, and removes the oldest
  // transcripts beyond limits.kept. Fails with the system's reason, naming the file or folder.
  static std::expected<std::unique_ptr<Transcript>, Error> create(
      const std::filesystem::path& folder, TranscriptLimits limits = {});
  // finish(), with no exit status, when nobody called it.
  ~Transcript() override;
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // A note of the program's own: one "==" line per line of `text`.
  void note(std::string_view text);
  // A stage of the run begins; the one before it is over, after the time it took (how it ended
  // is in the lines above: a stage that ends the run is named so by finish()).
  void stage(std::string_view name);

  // What the session sends to the board and what the board prints (expect::Tap).
  void sent(std::string_view text) override;
  void received(std::string_view bytes) override;
  // A line of avrdude's output on `stream` (upload::ToolLines).
  void toolLine(std::string_view stream, std::string_view line);
  // From now on, what `out` and `err` print is recorded too, until stopRecording() or finish().
  // Both must outlive that.
  void recordOutputs(Output& out, Output& err);
  // Nothing more of the board, avrdude or the outputs is recorded: the file says so, with `why`.
  void stopRecording(std::string_view why);

  // The file server's records and counts, as `journal` holds them now; once: later calls do
  // nothing.
  void fileServerRecords(const fileserver::Journal& journal);

  // The last stage's end and the run's, with `status` as the exit status; then waits until
  // everything is in the file. The first failure to write, if any. Later calls do nothing.
  Result finish(std::optional<int> status);

 private:
  using Clock = std::chrono::system_clock;
  enum class Kind { note, sent, board, out, err, tool, tftp };
  struct Entry {
    Clock::time_point at;
    Kind kind;
    std::string text;
    std::string tag;  // for a tool line: its stream
  };
  // The outputs' copies: their bytes, gathered into lines.
  class Copy final : public Writer {
   public:
    Copy(Transcript& transcript, Kind kind) : transcript_(transcript), kind_(kind) {}
    Result write(std::string_view bytes) override;

   private:
    Transcript& transcript_;
    Kind kind_;
  };
  // A text that comes in pieces: its line so far.
  struct Gatherer {
    std::string partial;
  };

  Transcript(std::filesystem::path path, std::unique_ptr<Writer> file, TranscriptLimits limits);

  void gather(Kind kind, std::string_view bytes);
  Gatherer& gatherer(Kind kind) REQUIRES(mu_);
  void endLine(Kind kind, Clock::time_point at) REQUIRES(mu_);
  void endPartialLines() REQUIRES(mu_);
  void push(Entry entry) REQUIRES(mu_);
  void stopCopies();
  void writeLoop();
  std::string formatted(const Entry& entry) const;

  const std::filesystem::path path_;
  const TranscriptLimits limits_;
  const Clock::time_point start_ = Clock::now();
  const std::chrono::steady_clock::time_point steadyStart_ = std::chrono::steady_clock::now();
  Copy outCopy_{*this, Kind::out};
  Copy errCopy_{*this, Kind::err};

  // Set and read on the driver's thread only.
  Output* out_ = nullptr;
  Output* err_ = nullptr;

  Mutex mu_;
  std::deque<Entry> queue_ GUARDED_BY(mu_);
  std::size_t queuedBytes_ GUARDED_BY(mu_) = 0;
  std::size_t lost_ GUARDED_BY(mu_) = 0;   // lines dropped while the queue was full
  bool recording_ GUARDED_BY(mu_) = true;  // the board, avrdude and the outputs
  bool full_ GUARDED_BY(mu_) = false;      // the writer has reached limits_.bytes
  bool finished_ GUARDED_BY(mu_) = false;
  bool serverRecorded_ GUARDED_BY(mu_) = false;
  std::optional<Error> failure_ GUARDED_BY(mu_);
  Gatherer board_ GUARDED_BY(mu_);
  Gatherer outLine_ GUARDED_BY(mu_);
  Gatherer errLine_ GUARDED_BY(mu_);
  std::string stage_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point stageStart_ GUARDED_BY(mu_);
  std::condition_variable wake_;

  // The writer thread's own.
  std::unique_ptr<Writer> file_;
  std::size_t written_ = 0;

  zel::JThread writer_;  // last: it ends before anything above goes
};

// Where a run's transcript went, and what the line at the end of the run says of it.
struct TranscriptPlace {
  std::unique_ptr<Transcript> transcript;  // null when none could be made
  // "Transcript for support: PATH", with why it lies in the temporary folder when it does; or
  // why there is none. Empty when there was nowhere to put one.
  std::string line;
};

// The run's transcript in `dataDir`/"logs" (the user's data folder, where the flash notes lie);
// without a data folder, or when that cannot be written, in `tempDir`/"zelflash-logs". Both
// empty: none.
[[nodiscard]] TranscriptPlace openTranscript(const std::filesystem::path& dataDir,
                                             const std::filesystem::path& tempDir,
                                             TranscriptLimits limits = {});

// The heading of a run's transcript: the version, the command line, the system, the adapters.
void describeRun(Transcript& transcript, const std::vector<std::string>& arguments,
                 platform::NetworkInterfaces& interfaces);
// Every serial port the system lists, with its USB details.
void describePorts(Transcript& transcript, platform::SerialPorts& ports);

}  // namespace zel::driver
