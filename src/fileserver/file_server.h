// The firmware file server: the read-only TFTP server from which the board's bootloader fetches
// the images, serving the image directory `tftpDir`.
//
// serveTFTP() blocks for a trial run (kTrialRun, one second at the product's pace), then serves in
// the background until the FileServer is destroyed. Its transfers print "N bytes sent" lines to
// `out` and failure lines to `err`, each line whole; both outputs must outlive the FileServer.
// Destroying the FileServer closes the port and cuts transfers in progress off (no ERROR packet),
// then joins the server's thread; nothing of that waits on a client or a file.
//
// Only regular files inside the image directory are served, links included as long as their
// target lies inside it (platform/folder_file.h). A refused request gets an ERROR packet with the
// name and a short reason ("a.bin: not found", "a.bin: access violation"), never a path of this
// computer; the whole failure goes to `err` and the journal.
//
// The FileServer keeps the journal of its requests and transfers (fileserver/journal.h), from
// the trial run on, for as long as it lives; readers take snapshots of it from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/jthread.h"
#include "base/output.h"
#include "base/terminal_text.h"
#include "fileserver/journal.h"
#include "fileserver/transfer.h"

namespace zel::fileserver {

class Server;

// How long the trial run serves before the background run takes over, at the product's pace.
inline constexpr std::chrono::seconds kTrialRun{1};

class FileServer {
 public:
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  // The bound UDP port, the same in the trial and the background run.
  std::uint16_t port() const { return port_; }

  // What the server has seen so far.
  const Journal& journal() const { return journal_; }

 private:
  friend std::expected<std::unique_ptr<FileServer>, Error> serveTFTP(
      const std::string& listenAddress, const std::filesystem::path& tftpDir, Output& out,
      Output& err, const Settings& settings, std::chrono::nanoseconds trialRun);

  FileServer(std::filesystem::path tftpDir, Output& out, Output& err, const Settings& settings);
  [[nodiscard]] Result start(const std::string& listenAddress, std::chrono::nanoseconds trialRun);

  const std::filesystem::path tftpDir_;
  Output& out_;
  Output& err_;
  Journal journal_;  // before server_, whose transfers write it
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  zel::JThread background_;  // last: joined before the server goes
};

// A trial run of `trialRun` on `listenAddress` (":69": UDP port 69 on all local addresses;
// "127.0.0.1:0": an ephemeral loopback port, kept for the background run), then serves
// `tftpDir` in the background. Fails with the listen failure's text when the address cannot be
// served. `settings` are the transfers' waits (tests shorten them).
[[nodiscard]] std::expected<std::unique_ptr<FileServer>, Error> serveTFTP(
    const std::string& listenAddress, const std::filesystem::path& tftpDir, Output& out,
    Output& err, const Settings& settings = {}, std::chrono::nanoseconds trialRun = kTrialRun);

// The file served for `filename`: `tftpDir` and the name joined and normalised. A name that
// would lead outside `tftpDir` (an absolute path, ".." parts that climb out) is refused, with a
// failure like that of a file that cannot be opened. Every check of requested names is here.
[[nodiscard]] std::expected<std::filesystem::path, Error> servedPath(
    const std::filesystem::path& tftpDir, const std::string& filename);

// Names and failure texts go to the user's terminal through zel::shownOnTerminal
// (base/terminal_text.h), one line each.
using zel::shownOnTerminal;

// The read handler of the file server for `tftpDir`: opens the served file (servedPath(), then
// platform::openInFolder()); prints "<failure>\n" to `err` when a transfer is refused or fails,
// "<count> bytes sent\n" to `out` when one is done, nothing when one is cut off.
[[nodiscard]] ReadHandler fileHandler(const std::filesystem::path& tftpDir, Output& out,
                                      Output& err);

}  // namespace zel::fileserver
