#include "expect/session.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include <glog/logging.h>

#include "expect/text.h"

namespace zel::expect {

using namespace std::chrono_literals;

namespace {

constexpr Duration kDefaultTimeout = 60s;
constexpr Duration kDefaultCheckDuration = 2s;
constexpr std::size_t kReadChunk = 8192;

}  // namespace

Option CheckDuration(Duration interval) {
  return Option{[interval](GExpect& e) {
    Duration previous = e.chkDuration;
    e.chkDuration = interval;
    return CheckDuration(previous);
  }};
}

Option Verbose(bool on) {
  return Option{[on](GExpect& e) {
    bool previous = e.verbose;
    e.verbose = on;
    return Verbose(previous);
  }};
}

Option VerboseWriter(Writer* writer) {
  return Option{[writer](GExpect& e) {
    Writer* previous = e.verboseWriter;
    e.verboseWriter = writer;
    return VerboseWriter(previous);
  }};
}

std::expected<Spawned, Error> SpawnGeneric(const GenOptions* opt, Duration timeout,
                                           const std::vector<Option>& opts) {
  if (opt == nullptr) {
    return fail("GenOptions is <nil>");
  }
  if (opt->In == nullptr) {
    return fail("In can't be <nil>");
  }
  if (opt->Out == nullptr) {
    return fail("Out can't be <nil>");
  }
  if (!opt->Wait) {
    return fail("Wait can't be <nil>");
  }
  if (!opt->Close) {
    return fail("Close can't be <nil>");
  }
  if (!opt->Check) {
    return fail("Check can't be <nil>");
  }
  std::unique_ptr<GExpect> session(new GExpect(*opt, timeout));
  for (const Option& o : opts) {
    if (o.apply) {
      (void)o(*session);
    }
  }
  auto errors = std::make_shared<ErrorQueue>();
  session->start(errors);
  return Spawned{std::move(session), std::move(errors)};
}

GExpect::GExpect(const GenOptions& options, Duration sessionTimeout)
    : opt(options),
      chk([](GExpect& e) { return e.opt.Check(); }),
      cls([](GExpect& e) { return e.opt.Close(); }),
      timeout(sessionTimeout >= 1ns ? sessionTimeout : kDefaultTimeout),
      chkDuration(kDefaultCheckDuration) {}

GExpect::~GExpect() {
  if (!closed.exchange(true)) {
    Result r = cls(*this);
    if (!r) {
      LOG(WARNING) << "expect: close on destruction failed: " << r.error().text();
    }
  }
  // The supervising task joins the writer and the reader before it ends.
  if (supervisor.joinable()) {
    supervisor.join();
  }
}

void GExpect::start(std::shared_ptr<ErrorQueue> errors) {
  supervisor = std::jthread([this, errors = std::move(errors)] { waitForSession(errors); });
}

void GExpect::waitForSession(const std::shared_ptr<ErrorQueue>& errors) {
  writer = std::jthread([this] { writeLoop(); });
  reader = std::jthread([this] { readLoop(); });
  Result waited = opt.Wait();
  snd.close();  // the done signal: the writer ends, later sends fail
  writer.join();
  reader.join();  // ends at the reader's next failed read: the owner ends Out
  errors->put(std::move(waited));
}

void GExpect::writeLoop() {
  while (std::optional<std::string> text = snd.take()) {
    Result written = opt.In->write(*text);
    if (!written || !check()) {
      LOG(INFO) << "Write failed: " << errorText(written);
      break;
    }
  }
  snd.close();
}

void GExpect::readLoop() {
  std::array<char, kReadChunk> buffer;
  for (;;) {
    std::expected<std::size_t, Error> n = opt.Out->read(buffer);
    if (!n) {
      if (n.error().isEndOfFile()) {
        VLOG(2) << "read closing down: " << n.error().text();
      }
      return;
    }
    if (!check()) {
      return;
    }
    {
      std::lock_guard lock(mu);
      out.append(buffer.data(), std::min(*n, buffer.size()));
    }
    rcv.offer();
  }
}

bool GExpect::check() {
  std::shared_lock lock(chkMu);
  return chk(*this);
}

Result GExpect::Send(std::string_view text) {
  if (!check()) {
    return fail("expect: Process not running");
  }
  if (closed) {
    return fail("expect: session closed");
  }
  if (!snd.put(std::string(text))) {
    return fail("expect: writer not running");
  }
  if (verbose) {
    verboseLine("Sent: " + quote(text) + "\n", "Sent: " + quote(text), true);
  }
  return {};
}

Result GExpect::Close() {
  // Only the first call ends the session; the supplied Close is never called twice.
  if (closed.exchange(true)) {
    return {};
  }
  return cls(*this);
}

std::expected<std::size_t, Error> GExpect::Read(std::span<char> buffer) {
  std::lock_guard lock(mu);
  const std::size_t pending = out.size() - outPos;
  if (pending == 0) {
    out.clear();
    outPos = 0;
    if (buffer.empty()) {
      return 0;
    }
    return std::unexpected(Error::endOfFile());
  }
  const std::size_t n = std::min(pending, buffer.size());
  std::copy_n(out.data() + outPos, n, buffer.data());
  outPos += n;
  if (outPos == out.size()) {
    out.clear();
    outPos = 0;
  }
  return n;
}

std::size_t GExpect::drain(std::string& acc) {
  // The same as reading until end-of-file, in one step under the lock.
  std::lock_guard lock(mu);
  const std::size_t n = out.size() - outPos;
  acc.append(out, outPos, n);
  out.clear();
  outPos = 0;
  return n;
}

void GExpect::verboseLine(const std::string& line, const std::string& logRecord,
                          bool logOnFailure) {
  if (verboseWriter == nullptr) {
    LOG(INFO) << logRecord;
    return;
  }
  Result written = verboseWriter->write(line);
  if (!written) {
    LOG(WARNING) << "Write to Verbose Writer failed: " << written.error().text();
    if (logOnFailure) {
      LOG(INFO) << logRecord;
    }
  }
}

}  // namespace zel::expect
