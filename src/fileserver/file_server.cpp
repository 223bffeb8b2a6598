#include "fileserver/file_server.h"

#include <chrono>

#include <fmt/format.h>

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

}  // namespace

ReadHandler fileHandler(const std::filesystem::path& tftpDir, Output& out, Output& err) {
  // The text is data: a name with format characters is printed as it is, and one with
  // control characters (a client's escape sequences) cannot drive the user's terminal.
  auto failed = [&err](const Error& e) { (void)err.write(shownOnTerminal(e.text()) + "\n"); };
  ReadHandler handler;
  handler.open =
      [tftpDir](const std::string& filename) -> std::expected<std::unique_ptr<Source>, Refusal> {
    auto path = servedPath(tftpDir, filename);
    if (!path) {
      return std::unexpected(refusal(filename, ErrorCode::accessViolation, path.error()));
    }
    auto file = FileSource::open(tftpDir, *path, filename);
    if (!file) {
      return std::unexpected(refusal(filename, codeFor(file.error().refusal), file.error().error));
    }
    return std::move(*file);
  };
  handler.ended = [&out, failed](const std::string&, const Outcome& outcome) {
    if (outcome.cutOff) {
      return;  // the server is going away with the program, or a newer request took over
    }
    if (!outcome.result) {
      failed(outcome.result.error());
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
                       const Settings& settings)
    : tftpDir_(std::move(tftpDir)),
      out_(out),
      err_(err),
      server_(std::make_unique<Server>(fileHandler(tftpDir_, out_, err_), settings)) {
  server_->setJournal(&journal_);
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
                                                            std::chrono::nanoseconds trialRun) {
  std::unique_ptr<FileServer> server(new FileServer(tftpDir, out, err, settings));
  if (auto r = server->start(listenAddress, trialRun); !r) {
    return std::unexpected(r.error());
  }
  return server;
}

}  // namespace zel::fileserver
