#include "driver/transcript.h"

#include <algorithm>
#include <ctime>
#include <system_error>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/version.h"
#include "fileserver/file_server.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace zel::driver {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "zelflash-";
constexpr std::string_view kExtension = ".txt";
constexpr int kMostInOneSecond = 99;
// A line of the board's or an output's longer than this is written in pieces: a board that
// prints without line ends must not hold its text back for ever.
constexpr std::size_t kLongestLine = 4096;

// Whether `name` is a transcript's file name: the prefix, the date and time as 8 and 6 digits, a
// count behind them or not, the extension.
bool isTranscriptName(const std::string& name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kExtension)) {
    return false;
  }
  const std::string_view stamp = std::string_view(name).substr(
      kPrefix.size(), name.size() - kPrefix.size() - kExtension.size());
  auto digits = [](std::string_view s) {
    return std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
  };
  if (stamp.size() != 15 && stamp.size() != 18) {
    return false;
  }
  return digits(stamp.substr(0, 8)) && stamp[8] == '-' && digits(stamp.substr(9, 6)) &&
         (stamp.size() == 15 || (stamp[15] == '-' && digits(stamp.substr(16))));
}

// Removes the oldest transcripts in `folder` beyond `kept`; names sort as their starts do (the
// name without its extension: "...-054512" before "...-054512-02").
void removeOldest(const fs::path& folder, std::size_t kept) {
  std::error_code ec;
  std::vector<std::string> stems;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = platform::utf8Text(entry.path().filename());
    if (isTranscriptName(name) && entry.is_regular_file(ec)) {
      stems.push_back(name.substr(0, name.size() - kExtension.size()));
    }
  }
  if (stems.size() <= kept) {
    return;
  }
  std::ranges::sort(stems);
  for (std::size_t i = 0; i + kept < stems.size(); ++i) {
    fs::remove(folder / platform::pathFromUtf8(stems[i] + std::string(kExtension)), ec);
  }
}

std::string clockText(std::chrono::system_clock::time_point at) {
  const auto sinceEpoch = at.time_since_epoch();
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(at));
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000;
  return fmt::format("{:%H:%M:%S}.{:03}", fmt::localtime(seconds), millis);
}

double secondsOf(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string addressText(const platform::InterfaceAddress& a) {
  std::string text;
  if (a.ip.size() == 4) {
    text = fmt::format("{}.{}.{}.{}", a.ip[0], a.ip[1], a.ip[2], a.ip[3]);
  } else if (a.ip.size() == 16) {
    for (std::size_t i = 0; i < 16; i += 2) {
      text += fmt::format("{}{:x}", i == 0 ? "" : ":", (a.ip[i] << 8) | a.ip[i + 1]);
    }
  } else {
    text = "(no IP address)";
  }
  if (a.kind == platform::InterfaceAddress::Kind::ipNet) {
    text += fmt::format("/{}", a.prefixLength);
  }
  return text;
}

std::string endText(const fileserver::TransferRecord& r) {
  using fileserver::TransferEnd;
  switch (r.end) {
    case TransferEnd::running:
      return "still running";
    case TransferEnd::done:
      return "done";
    case TransferEnd::refused:
      return "refused: " + r.why;
    case TransferEnd::clientError:
      return "the client's error: " + r.why;
    case TransferEnd::timedOut:
      return "timed out: " + r.why;
    case TransferEnd::failed:
      return "failed: " + r.why;
    case TransferEnd::cutOff:
      return "cut off";
    case TransferEnd::crowdedOut:
      return "cut off to make room for other requests";
  }
  return "?";
}

// An argument as a shell would need it: in double quotes when it holds a blank or is empty.
std::string argumentText(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) {
    return argument;
  }
  std::string quoted = "\"";
  for (char c : argument) {
    quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
  }
  return quoted + "\"";
}

}  // namespace

std::expected<std::unique_ptr<Transcript>, Error> Transcript::create(const fs::path& folder,
                                                                     TranscriptLimits limits) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return fail("Create " + platform::utf8Text(folder) + ": " + ec.message());
  }
  const std::string stamp = fmt::format("{:%Y%m%d-%H%M%S}", fmt::localtime(std::time(nullptr)));
  std::expected<std::unique_ptr<Writer>, Error> file = fail("");
  fs::path path;
  for (int count = 1; count <= kMostInOneSecond; ++count) {
    const std::string name = std::string(kPrefix) + stamp +
                             (count == 1 ? "" : fmt::format("-{:02}", count)) +
                             std::string(kExtension);
    path = folder / platform::pathFromUtf8(name);
    file = platform::createNewFile(path);
    if (file || !fs::exists(path, ec)) {
      break;  // made, or failed for another reason than a taken name
    }
  }
  if (!file) {
    return std::unexpected(file.error());
  }
  removeOldest(folder, std::max<std::size_t>(limits.kept, 1));
  return std::unique_ptr<Transcript>(new Transcript(path, std::move(*file), limits));
}

Transcript::Transcript(fs::path path, std::unique_ptr<Writer> file, TranscriptLimits limits)
    : path_(std::move(path)), limits_(limits), file_(std::move(file)) {
  writer_ = zel::JThread([this] { writeLoop(); });
  MutexLock lock(mu_);
  push({start_,
        Kind::note,
        fmt::format("zelflash transcript, begun {:%Y/%m/%d %H:%M:%S}",
                    fmt::localtime(Clock::to_time_t(start_))),
        {}});
}

Transcript::~Transcript() {
  (void)finish(std::nullopt);
}

Result Transcript::Copy::write(std::string_view bytes) {
  transcript_.gather(kind_, bytes);
  return {};
}

void Transcript::note(std::string_view text) {
  MutexLock lock(mu_);
  endPartialLines();
  push({Clock::now(), Kind::note, std::string(text), {}});
}

void Transcript::stage(std::string_view name) {
  const auto now = std::chrono::steady_clock::now();
  MutexLock lock(mu_);
  endPartialLines();
  if (!stage_.empty()) {
    push({Clock::now(),
          Kind::note,
          fmt::format("stage {}: over after {:.3f} s", stage_, secondsOf(now - stageStart_)),
          {}});
  }
  stage_ = name;
  stageStart_ = now;
  push({Clock::now(), Kind::note, fmt::format("stage {}", name), {}});
}

void Transcript::sent(std::string_view text) {
  MutexLock lock(mu_);
  if (!board_.partial.empty()) {
    endLine(Kind::board, Clock::now());  // what the board printed before this, a prompt, first
  }
  push({Clock::now(), Kind::sent, std::string(text), {}});
}

void Transcript::received(std::string_view bytes) {
  gather(Kind::board, bytes);
}

void Transcript::toolLine(std::string_view stream, std::string_view line) {
  MutexLock lock(mu_);
  push({Clock::now(), Kind::tool, std::string(line), std::string(stream)});
}

void Transcript::recordOutputs(Output& out, Output& err) {
  out_ = &out;
  err_ = &err;
  out.copyTo(&outCopy_);
  err.copyTo(&errCopy_);
}

void Transcript::stopCopies() {
  // Outside mu_: an Output calls its copy with its own lock held.
  if (out_ != nullptr) {
    out_->copyTo(nullptr);
  }
  if (err_ != nullptr) {
    err_->copyTo(nullptr);
  }
  out_ = err_ = nullptr;
}

void Transcript::stopRecording(std::string_view why) {
  stopCopies();
  MutexLock lock(mu_);
  if (!recording_) {
    return;
  }
  endPartialLines();
  recording_ = false;
  push({Clock::now(),
        Kind::note,
        fmt::format("recording stopped here: {}; nothing of the board's console, avrdude or "
                    "the program's output after this is in this file",
                    why),
        {}});
}

void Transcript::fileServerRecords(const fileserver::Journal& journal) {
  const std::vector<fileserver::TransferRecord> records = journal.since(0);
  const fileserver::JournalCounts counts = journal.counts();
  MutexLock lock(mu_);
  if (std::exchange(serverRecorded_, true)) {
    return;
  }
  endPartialLines();
  push({Clock::now(),
        Kind::note,
        fmt::format("the file server's records: {} requests kept, {} dropped, {} write requests "
                    "refused, {} malformed datagrams",
                    records.size(), counts.dropped, counts.writeRequests, counts.malformed),
        {}});
  for (const fileserver::TransferRecord& r : records) {
    std::string options;
    for (const auto& [name, value] : r.options) {
      options += fmt::format("{}{}={}", options.empty() ? " (" : ", ", name, value);
    }
    if (!options.empty()) {
      options += ")";
    }
    const auto at =
        start_ + std::chrono::duration_cast<Clock::duration>(r.requested - steadyStart_);
    push({at,
          Kind::tftp,
          fmt::format("{}:{} asked for \"{}\"{}: {}, {} of {} bytes acknowledged, {} time-outs",
                      r.clientAddress, r.clientPort, r.filename, options, endText(r),
                      r.acknowledged, r.size, r.timeouts),
          {}});
  }
}

Result Transcript::finish(std::optional<int> status) {
  stopCopies();
  {
    const auto now = std::chrono::steady_clock::now();
    MutexLock lock(mu_);
    if (finished_) {
      return {};
    }
    endPartialLines();
    if (!stage_.empty()) {
      push({Clock::now(),
            Kind::note,
            fmt::format("stage {}: the run ended in it, after {:.3f} s", stage_,
                        secondsOf(now - stageStart_)),
            {}});
    }
    push({Clock::now(),
          Kind::note,
          status ? fmt::format("end: exit status {}, after {:.3f} s", *status,
                               secondsOf(now - steadyStart_))
                 : std::string("end: the run stopped without an exit status"),
          {}});
    finished_ = true;
    wake_.notify_one();
  }
  if (writer_.joinable()) {
    writer_.join();
  }
  MutexLock lock(mu_);
  if (failure_) {
    return std::unexpected(*failure_);
  }
  return {};
}

void Transcript::gather(Kind kind, std::string_view bytes) {
  const auto now = Clock::now();
  MutexLock lock(mu_);
  if (!recording_ || finished_) {
    return;
  }
  Gatherer& g = gatherer(kind);
  for (char c : bytes) {
    if (c == '\n') {
      if (!g.partial.empty() && g.partial.back() == '\r') {
        g.partial.pop_back();
      }
      endLine(kind, now);
      continue;
    }
    g.partial += c;
    if (g.partial.size() >= kLongestLine) {
      endLine(kind, now);
    }
  }
}

Transcript::Gatherer& Transcript::gatherer(Kind kind) {
  return kind == Kind::board ? board_ : kind == Kind::out ? outLine_ : errLine_;
}

void Transcript::endLine(Kind kind, Clock::time_point at) {
  Gatherer& g = gatherer(kind);
  push({at, kind, std::move(g.partial), {}});
  g.partial.clear();
}

void Transcript::endPartialLines() {
  for (Kind kind : {Kind::board, Kind::out, Kind::err}) {
    if (!gatherer(kind).partial.empty()) {
      endLine(kind, Clock::now());
    }
  }
}

void Transcript::push(Entry entry) {
  if (finished_) {
    return;
  }
  const bool recorded = entry.kind != Kind::note && entry.kind != Kind::tftp;
  if (recorded) {
    if (!recording_ || full_) {
      return;
    }
    if (queuedBytes_ + entry.text.size() > limits_.queued) {
      ++lost_;
      return;
    }
  }
  if (lost_ > 0) {
    queue_.push_back({entry.at,
                      Kind::note,
                      fmt::format("{} lines lost here: the disk did not keep up", lost_),
                      {}});
    lost_ = 0;
  }
  queuedBytes_ += entry.text.size();
  queue_.push_back(std::move(entry));
  wake_.notify_one();
}

std::string Transcript::formatted(const Entry& e) const {
  std::string_view tag;
  switch (e.kind) {
    case Kind::note:
      tag = "==";
      break;
    case Kind::sent:
      tag = "sent";
      break;
    case Kind::board:
      tag = "board";
      break;
    case Kind::out:
      tag = "out";
      break;
    case Kind::err:
      tag = "err";
      break;
    case Kind::tool:
      tag = "avrdude";
      break;
    case Kind::tftp:
      tag = "tftp";
      break;
  }
  const std::string time = clockText(e.at);
  const std::string fullTag =
      e.kind == Kind::tool ? fmt::format("{} {}", tag, e.tag) : std::string(tag);
  if (e.kind != Kind::note) {
    return fmt::format("{} {:<5} {}\n", time, fullTag, fileserver::shownOnTerminal(e.text));
  }
  // A note is the program's own: each of its lines on a line of the file.
  std::string text;
  std::string_view rest = e.text;
  do {
    const std::size_t end = rest.find('\n');
    text += fmt::format("{} {:<5} {}\n", time, fullTag,
                        fileserver::shownOnTerminal(rest.substr(0, end)));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  } while (!rest.empty());
  return text;
}

void Transcript::writeLoop() {
  bool failed = false;
  bool limitNoted = false;
  for (;;) {
    std::deque<Entry> batch;
    bool last = false;
    {
      MutexLock lock(mu_);
      wake_.wait(lock.native(), [&]() REQUIRES(mu_) { return !queue_.empty() || finished_; });
      batch.swap(queue_);
      queuedBytes_ = 0;
      last = finished_;
    }
    std::string text;
    for (const Entry& e : batch) {
      const bool recorded = e.kind != Kind::note && e.kind != Kind::tftp;
      if (recorded && written_ + text.size() >= limits_.bytes) {
        if (!limitNoted) {
          limitNoted = true;
          text += formatted({e.at,
                             Kind::note,
                             fmt::format("recording stopped here: this transcript reached its "
                                         "bound of {} bytes; the board's lines, avrdude's and "
                                         "the program's output after this are not in it",
                                         limits_.bytes),
                             {}});
          MutexLock lock(mu_);
          full_ = true;
        }
        continue;
      }
      text += formatted(e);
    }
    if (!failed && !text.empty()) {
      if (Result w = file_->write(text); !w) {
        failed = true;
        MutexLock lock(mu_);
        failure_ = w.error();
      }
    }
    written_ += text.size();
    if (last) {
      MutexLock lock(mu_);
      if (queue_.empty()) {
        return;
      }
    }
  }
}

TranscriptPlace openTranscript(const fs::path& dataDir, const fs::path& tempDir,
                               TranscriptLimits limits) {
  TranscriptPlace place;
  std::string whyTemporary = "this computer gives no user data folder";
  if (!dataDir.empty()) {
    auto made = Transcript::create(dataDir / "logs", limits);
    if (made) {
      place.line = "Transcript for support: " + platform::utf8Text((*made)->path());
      place.transcript = std::move(*made);
      return place;
    }
    whyTemporary = made.error().text();
  }
  if (tempDir.empty()) {
    if (!dataDir.empty()) {
      place.line = "No transcript for support: " + whyTemporary;
    }
    return place;
  }
  auto made = Transcript::create(tempDir / "zelflash-logs", limits);
  if (!made) {
    place.line = "No transcript for support: " + made.error().text();
    return place;
  }
  place.line = "Transcript for support: " + platform::utf8Text((*made)->path()) +
               " (in the temporary folder: " + whyTemporary + ")";
  place.transcript = std::move(*made);
  return place;
}

void describeRun(Transcript& transcript, const std::vector<std::string>& arguments,
                 platform::NetworkInterfaces& interfaces) {
  std::string commandLine = "zelflash";
  for (const std::string& argument : arguments) {
    commandLine += " " + argumentText(argument);
  }
  std::string text = fmt::format("version {}\ncommand line: {}\nsystem: {}\nadapters:", kVersion,
                                 commandLine, platform::systemDescription());
  auto nics = interfaces.list();
  if (!nics) {
    text += " not listed: " + nics.error().text();
  } else if (nics->empty()) {
    text += " none";
  }
  for (const platform::NetworkInterface& nic :
       nics ? *nics : std::vector<platform::NetworkInterface>{}) {
    text += fmt::format("\n  {}{}{}:", nic.name, nic.up ? "" : " (down)",
                        nic.loopback ? " (loopback)" : "");
    auto addresses = interfaces.addresses(nic);
    if (!addresses) {
      text += " addresses not listed: " + addresses.error().text();
      continue;
    }
    for (const platform::InterfaceAddress& a : *addresses) {
      if (a.kind != platform::InterfaceAddress::Kind::other) {
        text += " " + addressText(a);
      }
    }
  }
  transcript.note(text);
}

void describePorts(Transcript& transcript, platform::SerialPorts& ports) {
  auto listed = ports.detailedList();
  if (!listed) {
    transcript.note("serial ports: not listed: " + listed.error().text());
    return;
  }
  std::string text = listed->empty() ? "serial ports: none" : "serial ports:";
  for (const platform::PortInfo& port : *listed) {
    text += port.usb ? fmt::format("\n  {} USB {}:{} serial \"{}\"", port.name, port.vendorId,
                                   port.productId, port.serialNumber)
                     : fmt::format("\n  {} (not USB)", port.name);
  }
  transcript.note(text);
}

}  // namespace zel::driver
