#include "expect/session.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <utility>

#include <glog/logging.h>

#include "expect/text.h"

namespace zel::expect {

using namespace std::chrono_literals;

namespace {

constexpr Duration kDefaultTimeout = 60s;
constexpr Duration kDefaultCheckDuration = 2s;
constexpr std::size_t kReadChunk = 8192;

// "<nil>" when `s` succeeded, else its error's text: the log's form of a write's outcome.
std::string errorText(const Result& s) {
  return s ? "<nil>" : s.error().text();
}

}  // namespace

// On a session with the default setting, applying CheckDuration(5s) stores 5 s and returns
// CheckDuration(2s). The inner call only builds that next option and changes nothing until it is
// applied. The three setters below follow the same pattern.
Option CheckDuration(Duration interval) {
  return Option{[interval](Session& e) {
    Duration previous = e.chkDuration_;
    e.chkDuration_ = interval;
    return CheckDuration(previous);
  }};
}

Option StepPause(Duration pause) {
  return Option{[pause](Session& e) {
    Duration previous = e.stepPause_;
    e.stepPause_ = pause;
    return StepPause(previous);
  }};
}

Option Verbose(bool on) {
  return Option{[on](Session& e) {
    bool previous = e.verbose_;
    e.verbose_ = on;
    return Verbose(previous);
  }};
}

Option VerboseWriter(Writer* writer) {
  return Option{[writer](Session& e) {
    Writer* previous = e.verboseWriter_;
    e.verboseWriter_ = writer;
    return VerboseWriter(previous);
  }};
}

Option TapTraffic(Tap* tap) {
  return Option{[tap](Session& e) { return TapTraffic(e.tap_.exchange(tap)); }};
}

std::expected<Spawned, Error> spawn(const SpawnOptions* opt, Duration timeout,
                                    const std::vector<Option>& opts) {
  if (opt == nullptr) {
    return fail("GenOptions is <nil>");
  }
  if (opt->in == nullptr) {
    return fail("In can't be <nil>");
  }
  if (opt->out == nullptr) {
    return fail("Out can't be <nil>");
  }
  if (!opt->wait) {
    return fail("Wait can't be <nil>");
  }
  if (!opt->close) {
    return fail("Close can't be <nil>");
  }
  if (!opt->check) {
    return fail("Check can't be <nil>");
  }
  // The constructor is private and open to this friend function only, so std::make_unique could
  // not call it.
  std::unique_ptr<Session> session(new Session(*opt, timeout));
  for (const Option& o : opts) {
    // An option with an empty function is skipped, since calling it would throw
    // std::bad_function_call.
    if (o.apply) {
      (void)o(*session);
    }
  }
  auto errors = std::make_shared<ErrorQueue>();
  // Started only after the options are applied, so no task runs while they change the settings.
  // The queue is shared because the caller may drop its handle before the supervising task puts
  // the result.
  session->start(errors);
  return Spawned{std::move(session), std::move(errors)};
}

Session::Session(const SpawnOptions& options, Duration sessionTimeout)
    : opt_(options),
      timeout_(sessionTimeout >= 1ns ? sessionTimeout : kDefaultTimeout),
      chkDuration_(kDefaultCheckDuration) {}

Session::~Session() {
  // exchange yields the old value, so the supplied close runs here only if Session::close has not
  // claimed it already.
  if (!closed_.exchange(true)) {
    Result r = opt_.close();
    if (!r) {
      LOG(WARNING) << "expect: close on destruction failed: " << r.error().text();
    }
  }
  // The supervising task joins the writer and the reader before it ends.
  if (supervisor_.joinable()) {
    supervisor_.join();
  }
}

void Session::start(std::shared_ptr<ErrorQueue> errors) {
  supervisor_ = zel::JThread([this, errors = std::move(errors)] { waitForSession(errors); });
}

void Session::waitForSession(const std::shared_ptr<ErrorQueue>& errors) {
  writer_ = zel::JThread([this] { writeLoop(); });
  reader_ = zel::JThread([this] { readLoop(); });
  Result waited = opt_.wait();
  snd_.close();  // the done signal: the writer ends, later sends fail
  writer_.join();
  reader_.join();  // ends at the reader's next failed read: the owner ends `out`
  errors->put(std::move(waited));
}

void Session::writeLoop() {
  while (std::optional<std::string> text = snd_.take()) {
    Result written = opt_.in->write(*text);
    if (!written || !opt_.check()) {
      LOG(INFO) << "Write failed: " << errorText(written);
      break;
    }
  }
  // Needed after a failed write too, so that a later put is refused and send reports it.
  // waitForSession closes snd_ as well, so this can be the first or the second close.
  snd_.close();
}

void Session::readLoop() {
  std::array<char, kReadChunk> buffer;
  for (;;) {
    std::expected<std::size_t, Error> n = opt_.out->read(buffer);
    if (!n) {
      if (n.error().isEndOfFile()) {
        VLOG(2) << "read closing down: " << n.error().text();
      }
      return;
    }
    if (!opt_.check()) {
      return;
    }
    const std::string_view piece(buffer.data(), std::min(*n, buffer.size()));
    // Before the piece is stored: the tap sees it before an expectation can answer it.
    if (Tap* tap = tap_.load()) {
      tap->received(piece);
    }
    {
      MutexLock lock(mu_);
      out_.append(piece);
    }
    rcv_.offer();
  }
}

Result Session::send(std::string_view text) {
  if (!opt_.check()) {
    return fail(std::string(kNotRunningText));
  }
  if (closed_) {
    return fail("expect: session closed");
  }
  // Before the hand-over: the far end's echo of the text cannot reach the tap before the text.
  if (Tap* tap = tap_.load()) {
    tap->sent(text);
  }
  if (!snd_.put(std::string(text))) {
    return fail(std::string(kWriterGoneText));
  }
  if (verbose_) {
    verboseLine("Sent: " + quote(text) + "\n", "Sent: " + quote(text), true);
  }
  return {};
}

Result Session::close() {
  // Only the first call ends the session; the supplied close is never called twice.
  if (closed_.exchange(true)) {
    return {};
  }
  return opt_.close();
}

std::expected<std::size_t, Error> Session::read(std::span<char> buffer) {
  MutexLock lock(mu_);
  const std::size_t pending = out_.size() - outPos_;
  if (pending == 0) {
    out_.clear();
    outPos_ = 0;
    // A request for zero bytes succeeds with 0 instead of reporting end-of-file.
    if (buffer.empty()) {
      return 0;
    }
    return std::unexpected(Error::endOfFile());
  }
  // With 10 bytes pending and a buffer of 4, successive calls return 4, 4 and 2, then end-of-file;
  // outPos_ goes to 4, 8 and back to 0. Bytes that arrive later make reading succeed again.
  const std::size_t n = std::min(pending, buffer.size());
  std::copy_n(out_.data() + outPos_, n, buffer.data());
  outPos_ += n;
  if (outPos_ == out_.size()) {
    out_.clear();
    outPos_ = 0;
  }
  return n;
}

std::size_t Session::drain(std::string& acc) {
  // The same as reading until end-of-file, in one step under the lock.
  MutexLock lock(mu_);
  const std::size_t n = out_.size() - outPos_;
  // Starts at outPos_, so bytes already taken by read are not delivered twice; what acc held
  // before stays in front.
  acc.append(out_, outPos_, n);
  out_.clear();
  outPos_ = 0;
  return n;
}

void Session::verboseLine(const std::string& line, const std::string& logRecord,
                          bool logOnFailure) {
  if (verboseWriter_ == nullptr) {
    LOG(INFO) << logRecord;
    return;
  }
  Result written = verboseWriter_->write(line);
  if (!written) {
    LOG(WARNING) << "Write to Verbose Writer failed: " << written.error().text();
    if (logOnFailure) {
      LOG(INFO) << logRecord;
    }
  }
}

}  // namespace zel::expect
