// The firmware file server: the read-only TFTP server from which the board's bootloader fetches
// the images, serving the image directory `tftpDir`.
//
// serveTFTP() blocks for a trial run (kTrialRun, one second at the product's pace), then serves in
// the background until the FileServer is destroyed. Its transfers print "N bytes sent" lines to
// `out` and failure lines to `err`, each line whole; both outputs must outlive the FileServer.
// Destroying the FileServer closes the port and cuts transfers in progress off (no ERROR packet),
// then joins the server's thread; nothing of that waits on a client or a file.
//
// Files held in memory (HeldFile: the images as the update's file checks read them) are served
// from those bytes, whatever the disk holds by then; every other name from the disk. Only regular
// files inside the image directory are served, links included as long as their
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
#include <vector>

#include "base/error.h"
#include "base/jthread.h"
#include "base/output.h"
#include "base/terminal_text.h"
#include "fileserver/file_source.h"
#include "fileserver/journal.h"
#include "fileserver/transfer.h"

namespace zel::fileserver {

class Server;

// A file of the image directory served from bytes held in memory: `name` as a client asks for it
// (any request whose name leads to the same file of the directory gets these bytes).
struct HeldFile {
  std::string name;
  HeldBytes bytes;
};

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

  // The board's address as the update has settled it, and each new one after discovery: its
  // requests are served first (fileserver/server.h). Thread-safe.
  void setBoardAddress(const std::string& boardIp);

 private:
  friend std::expected<std::unique_ptr<FileServer>, Error> serveTFTP(
      const std::string& listenAddress, const std::filesystem::path& tftpDir, Output& out,
      Output& err, const Settings& settings, std::chrono::nanoseconds trialRun,
      std::vector<HeldFile> held);

  FileServer(std::filesystem::path tftpDir, Output& out, Output& err, const Settings& settings,
             std::vector<HeldFile> held);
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
// served. `settings` are the transfers' waits (tests shorten them); `held` the files served from
// memory.
[[nodiscard]] std::expected<std::unique_ptr<FileServer>, Error> serveTFTP(
    const std::string& listenAddress, const std::filesystem::path& tftpDir, Output& out,
    Output& err, const Settings& settings = {}, std::chrono::nanoseconds trialRun = kTrialRun,
    std::vector<HeldFile> held = {});

// The file served for `filename`: `tftpDir` and the name joined and normalised. A name that
// would lead outside `tftpDir` (an absolute path, ".." parts that climb out) is refused, with a
// failure like that of a file that cannot be opened. Every check of requested names is here.
[[nodiscard]] std::expected<std::filesystem::path, Error> servedPath(
    const std::filesystem::path& tftpDir, const std::string& filename);

// Names and failure texts go to the user's terminal through zel::shownOnTerminal
// (base/terminal_text.h), one line each.
using zel::shownOnTerminal;

// The read handler of the file server for `tftpDir`: serves the bytes of a held file for a name
// whose servedPath() is that file's, else opens the served file (servedPath(), then
// platform::openInFolder()); prints "<count> bytes sent\n" to `out` when a transfer is done,
// nothing when one is cut off as the server goes, and "<failure>\n" to `err` when a transfer is
// refused, fails or is crowded out under the caps ("<name>: too many transfers (from <address>)").
// The failure lines of other clients than the board are summarised: at most kLinesShown of them
// in each kSummaryWindow, and the rest in one line ("… and 1,480 more from 16 addresses") before
// the next window's first, or when the handler goes. The board's lines are all shown, but for
// those of its address crowded out under the caps (a peer's requests that carry it).
inline constexpr int kLinesShown = 20;
inline constexpr std::chrono::seconds kSummaryWindow{10};

[[nodiscard]] ReadHandler fileHandler(const std::filesystem::path& tftpDir, Output& out,
                                      Output& err, std::vector<HeldFile> held = {});

}  // namespace zel::fileserver
