#include "fileserver/file_server.h"

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "base/mutex.h"
#include "fileserver/file_source.h"
#include "fileserver/server.h"
#include "platform/paths.h"

namespace zel::fileserver {
namespace {

// `address` with its port replaced by `port`: "127.0.0.1:0" -> "127.0.0.1:40123".
std::string withPort(const std::string& address, std::uint16_t port) {
  return address.substr(0, address.rfind(':') + 1) + std::to_string(port);
}

}  // namespace

std::expected<std::filesystem::path, Error> servedPath(const std::filesystem::path& tftpDir,
                                                       const std::string& filename) {
  std::filesystem::path name;
  try {
    // Our texts are UTF-8, and so are the names a client sends, as far as they are text.
    name = platform::pathFromUtf8(filename);
  } catch (const std::exception&) {
    // Where paths are not bytes (Windows), a name that is not UTF-8 names no file here.
    return fail(fmt::format("open {}: the name is not UTF-8 text", filename));
  }
  // A name that leads outside is judged on its text, not on this system's idea of a root, so
  // that a request gets the same answer on every system: on Windows "C:/boot.ini" has a root
  // too, and is refused below as another drive, as it is elsewhere.
  auto relative = name.lexically_normal();
  if (filename.starts_with('/') || (!relative.empty() && *relative.begin() == "..")) {
    return fail(fmt::format("open {}: the name leads outside the image directory", filename));
  }
  // Names Windows would take as a device, a stream or another drive are refused on every
  // system, so the server answers the same names wherever it runs.
  if (platform::isWindowsReservedPath(filename)) {
    return fail(fmt::format("open {}: the name is not a plain file name", filename));
  }
  return (tftpDir / relative).lexically_normal();
}

namespace {

// The ERROR packet's text for a refusal: the name and a short reason.
Refusal refusal(const std::string& filename, ErrorCode code, Error error) {
  std::string_view reason = code == ErrorCode::fileNotFound      ? "not found"
                            : code == ErrorCode::accessViolation ? "access violation"
                                                                 : "not available now";
  return Refusal{code, fmt::format("{}: {}", filename, reason), std::move(error)};
}

ErrorCode codeFor(platform::OpenRefusal why) {
  switch (why) {
    case platform::OpenRefusal::notFound:
      return ErrorCode::fileNotFound;
    case platform::OpenRefusal::notAllowed:
      return ErrorCode::accessViolation;
    case platform::OpenRefusal::notAvailable:
      return ErrorCode::notDefined;
  }
  return ErrorCode::accessViolation;
}

// "1,480": a count with its thousands marked.
std::string withThousands(std::uint64_t n) {
  std::string digits = std::to_string(n);
  for (auto i = static_cast<std::ptrdiff_t>(digits.size()) - 3; i > 0; i -= 3) {
    digits.insert(static_cast<std::size_t>(i), ",");
  }
  return digits;
}

// The failure lines of a file server, summarised (fileHandler()). Thread-safe; what is held back
// is told when it goes.
class LineSummary {
 public:
  explicit LineSummary(Output& err) : err_(err) {}
  ~LineSummary() {
    MutexLock lock(mu_);
    tell();
  }
  LineSummary(const LineSummary&) = delete;
  LineSummary& operator=(const LineSummary&) = delete;

  void line(const std::string& text, const std::string& address, bool board) {
    const auto now = std::chrono::steady_clock::now();
    MutexLock lock(mu_);
    if (now - windowStart_ >= kSummaryWindow) {
      tell();
      windowStart_ = now;
      shown_ = 0;
    }
    if (board || shown_ < kLinesShown) {
      shown_ += board ? 0 : 1;
      (void)err_.write(text + "\n");
      return;
    }
    ++held_;
    if (addresses_.size() < kMaxAddresses) {
      addresses_.insert(address);
    }
  }

 private:
  static constexpr std::size_t kMaxAddresses = 65536;

  void tell() REQUIRES(mu_) {
    if (held_ == 0) {
      return;
    }
    const std::size_t from = addresses_.size();
    (void)err_.write(fmt::format("\u2026 and {} more from {}{} address{}\n", withThousands(held_),
                                 from == kMaxAddresses ? "at least " : "", withThousands(from),
                                 from == 1 ? "" : "es"));
    held_ = 0;
    addresses_.clear();
  }

  Output& err_;
  Mutex mu_;
  std::chrono::steady_clock::time_point windowStart_ GUARDED_BY(mu_);
  int shown_ GUARDED_BY(mu_) = 0;
  std::uint64_t held_ GUARDED_BY(mu_) = 0;
  std::set<std::string> addresses_ GUARDED_BY(mu_);
};

}  // namespace

ReadHandler fileHandler(const std::filesystem::path& tftpDir, Output& out, Output& err,
                        std::vector<HeldFile> held) {
  auto summary = std::make_shared<LineSummary>(err);
  ReadHandler handler;
  // Each held file by the path its name leads to, as a request's name is judged.
  std::vector<std::pair<std::filesystem::path, HeldBytes>> heldPaths;
  for (HeldFile& file : held) {
    if (auto path = servedPath(tftpDir, file.name); path && file.bytes) {
      heldPaths.emplace_back(std::move(*path), std::move(file.bytes));
    }
  }
  handler.open =
      [tftpDir, heldPaths = std::move(heldPaths)](
          const std::string& filename) -> std::expected<std::unique_ptr<Source>, Refusal> {
    auto path = servedPath(tftpDir, filename);
    if (!path) {
      return std::unexpected(refusal(filename, ErrorCode::accessViolation, path.error()));
    }
    for (const auto& [heldPath, bytes] : heldPaths) {
      if (*path == heldPath) {
        return std::make_unique<HeldSource>(bytes);
      }
    }
    auto file = FileSource::open(tftpDir, *path, filename);
    if (!file) {
      return std::unexpected(refusal(filename, codeFor(file.error().refusal), file.error().error));
    }
    return std::move(*file);
  };
  handler.ended = [&out, summary](const std::string& filename, const Outcome& outcome) {
    if (outcome.cutOff && !outcome.crowded) {
      return;  // the server is going away with the program
    }
    if (!outcome.result) {
      std::string text = outcome.result.error().text();
      if (outcome.crowded) {
        text = fmt::format("{}: {} (from {})", filename, text, outcome.client);
      }
      // The text is data: a name with format characters is printed as it is, and one with
      // control characters (a client's escape sequences) cannot drive the user's terminal.
      // Requests with the board's address crowded out are a peer's that carry it (the board's
      // own are never cut off for others, and its acknowledged ones never): summarised too.
      summary->line(shownOnTerminal(text), outcome.client, outcome.fromBoard && !outcome.crowded);
      return;
    }
    (void)out.write(fmt::format("{} bytes sent\n", outcome.sent));
  };
  handler.trouble = [&err](std::string_view text) {
    (void)err.write(shownOnTerminal(text) + "\n");
  };
  return handler;
}

FileServer::FileServer(std::filesystem::path tftpDir, Output& out, Output& err,
                       const Settings& settings, std::vector<HeldFile> held)
    : tftpDir_(std::move(tftpDir)),
      out_(out),
      err_(err),
      server_(
          std::make_unique<Server>(fileHandler(tftpDir_, out_, err_, std::move(held)), settings)) {
  server_->setJournal(&journal_);
}

void FileServer::setBoardAddress(const std::string& boardIp) {
  server_->setBoardAddress(boardIp);
}

FileServer::~FileServer() {
  // Ends the background run; background_ is joined next, then the server is destroyed.
  server_->stop();
}

Result FileServer::start(const std::string& listenAddress, std::chrono::nanoseconds trialRun) {
  if (auto r = server_->listen(listenAddress); !r) {
    return r;
  }
  port_ = server_->port();
  {
    // The trial run: served on this thread until the stopper shuts it down; the shutdown waits
    // for the transfers that came in meanwhile.
    zel::JThread stopper([this, trialRun] {
      std::this_thread::sleep_for(trialRun);
      server_->shutdown();
    });
    if (auto r = server_->serve(); !r) {
      return r;
    }
  }
  // The background run binds here, so a request that follows serveTFTP at once finds the port
  // open. A failure of the background run is not reported: the bootloader's fetches then fail
  // on their own time-outs.
  if (server_->listen(withPort(listenAddress, port_))) {
    background_ = zel::JThread([this] { (void)server_->serve(); });
  }
  return {};
}

std::expected<std::unique_ptr<FileServer>, Error> serveTFTP(const std::string& listenAddress,
                                                            const std::filesystem::path& tftpDir,
                                                            Output& out, Output& err,
                                                            const Settings& settings,
                                                            std::chrono::nanoseconds trialRun,
                                                            std::vector<HeldFile> held) {
  std::unique_ptr<FileServer> server(new FileServer(tftpDir, out, err, settings, std::move(held)));
  if (auto r = server->start(listenAddress, trialRun); !r) {
    return std::unexpected(r.error());
  }
  return server;
}

}  // namespace zel::fileserver
