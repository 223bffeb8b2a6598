/*
 * Boots U-Boot under QEMU as a child process and hands its serial console to an expect session.
 * boot() writes a byte-swapped flash image, joins the child's standard input and output to two
 * pipes, and wraps this side's ends in a Console that the session reads, writes and waits on. The
 * session holds plain pointers to that Console, so it has to end first. A boot that fails part way
 * simply drops the half-built object, and the destructor cleans up whatever had been set up by
 * then.
 */
#include "real_uboot/qemu_uboot.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <re2/re2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/mutex.h"
#include "support/in_path.h"

extern char** environ;

namespace zel::real_uboot {
namespace {

using test::inPath;
using test::systemError;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kQemuName = "qemu-system-mipsel";
constexpr const char* kUbootImage = "/usr/lib/u-boot/maltael/u-boot.bin";

// QEMU's malta board, when little-endian, swaps the bytes of every 32-bit word of the file it
// is given as its flash (so that one image serves both byte orders of the real board). The
// package's image is meant to sit in the flash as it is, so QEMU is given it swapped once more.
Result writeSwappedImage(const fs::path& from, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened reads as empty, so a missing image is reported here as well.
  if (in.bad() || bytes.empty()) {
    return fail("cannot read " + from.string());
  }
  // Pads with zeros to whole 4-byte words, so that the loop never indexes past the end: 5 bytes
  // become (5 + 3) / 4 * 4 = 8, while 8 stay 8.
  bytes.resize((bytes.size() + 3) / 4 * 4, '\0');
  // Reverses each word: 01 02 03 04 becomes 04 03 02 01.
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::swap(bytes[i], bytes[i + 3]);
    std::swap(bytes[i + 1], bytes[i + 2]);
  }
  std::ofstream out(to, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes, so a full disk shows in the check below rather than going
  // unnoticed.
  out.close();
  if (!out) {
    return fail("cannot write " + to.string());
  }
  return {};
}

}  // namespace

// The console's two pipes as the session's streams, and the session's end: wait() returns once
// close() has been called.
class QemuUboot::Console final : public Reader, public WriteCloser {
 public:
  // Takes ownership of both descriptors: toBoard is a pipe's write end, fromBoard the other pipe's
  // read end.
  Console(int toBoard, int fromBoard) : toBoard_(toBoard), fromBoard_(fromBoard) {}
  ~Console() override {
    (void)close();
    ::close(fromBoard_);
  }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Takes no lock, so a read that blocks on a silent board does not hold up write() or close().
  // The descriptor stays open until the destructor, which must therefore not run during a read.
  std::expected<std::size_t, Error> read(std::span<char> buffer) override {
    for (;;) {
      const ssize_t n = ::read(fromBoard_, buffer.data(), buffer.size());
      if (n > 0) {
        return static_cast<std::size_t>(n);
      }
      // Zero means that no process holds the pipe's write end any more, as when QEMU has exited.
      if (n == 0) {
        return fail(Error::endOfFile());
      }
      if (errno != EINTR) {
        return fail(systemError("read console"));
      }
    }
  }

  Result write(std::string_view bytes) override {
    MutexLock lock(writeMu_);
    // A pipe may take only part of the bytes, so the loop sends the rest until none is left. The
    // lock is held throughout, which keeps two writers' texts from mixing.
    while (!bytes.empty()) {
      if (toBoard_ < 0) {
        return fail("console closed");
      }
      const ssize_t n = ::write(toBoard_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return fail(systemError("write console"));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Closes the board's input (QEMU's standard input).
  Result close() override {
    MutexLock lock(writeMu_);
    if (toBoard_ >= 0) {
      ::close(toBoard_);
      // Marks the input as closed: a second close() does nothing, and a later write() fails
      // instead of using a descriptor number that may since belong to another file.
      toBoard_ = -1;
    }
    return {};
  }

  Result waitForEnd() {
    MutexLock lock(endMu_);
    // Testing the flag makes this return at once when end() came first, and ignores spurious
    // wake-ups.
    endCv_.wait(lock.native(), [&]() REQUIRES(endMu_) { return ended_; });
    return {};
  }
  Result end() {
    {
      MutexLock lock(endMu_);
      ended_ = true;
    }
    endCv_.notify_all();
    return {};
  }

 private:
  Mutex writeMu_;
  int toBoard_ GUARDED_BY(writeMu_);
  const int fromBoard_;
  Mutex endMu_;
  std::condition_variable endCv_;
  bool ended_ GUARDED_BY(endMu_) = false;
};

// Looks for QEMU first, so when both are missing only QEMU is named.
std::expected<MaltaTools, std::string> findMaltaTools() {
  MaltaTools tools;
  if (auto qemu = inPath(kQemuName)) {
    tools.qemu = *qemu;
  } else {
    return std::unexpected(std::string(kQemuName) +
                           " is not installed (Debian package qemu-system-mips)");
  }
  if (::access(kUbootImage, R_OK) != 0) {
    return std::unexpected(std::string(kUbootImage) +
                           " is not installed (Debian package u-boot-qemu)");
  }
  tools.uboot = kUbootImage;
  return tools;
}

std::expected<std::unique_ptr<QemuUboot>, Error> QemuUboot::boot(const MaltaTools& tools,
                                                                 const fs::path& workDir) {
  const fs::path image = workDir / "u-boot-malta-flash.bin";
  if (Result swapped = writeSwappedImage(tools.uboot, image); !swapped) {
    return std::unexpected(swapped.error());
  }
  int toBoard[2];
  int fromBoard[2];
  // Close-on-exec keeps the pipes' original descriptors out of QEMU. If it inherited the write end
  // of its own standard input, closing ours would never give it an end of file.
  if (::pipe2(toBoard, O_CLOEXEC) != 0) {
    return std::unexpected(systemError("pipe"));
  }
  if (::pipe2(fromBoard, O_CLOEXEC) != 0) {
    ::close(toBoard[0]);
    ::close(toBoard[1]);
    return std::unexpected(systemError("pipe"));
  }
  std::unique_ptr<QemuUboot> board(new QemuUboot);
  // From here the Console closes these two ends on every return; the child's two ends are closed
  // by hand after the spawn.
  board->console_ = std::make_unique<Console>(toBoard[1], fromBoard[0]);
  board->logPath_ = workDir / "qemu.log";

  // The board has 256 MiB (this U-Boot stops with less), no display, and the malta's own
  // network card on QEMU's user network. The card's boot ROM and the VGA BIOS are left out, so
  // that the two ROM packages are not needed.
  const std::vector<std::string> args = {tools.qemu.string(),
                                         "-M",
                                         "malta",
                                         "-m",
                                         "256",
                                         "-bios",
                                         image.string(),
                                         "-vga",
                                         "none",
                                         "-display",
                                         "none",
                                         "-monitor",
                                         "none",
                                         "-chardev",
                                         "stdio,id=console,signal=off",
                                         "-serial",
                                         "chardev:console",
                                         "-nic",
                                         "user,model=pcnet",
                                         "-global",
                                         "pcnet.romfile="};
  // These pointers lead into the strings of args, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (const std::string& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on 0 and 1 do not carry the close-on-exec flag, so they survive into QEMU.
  posix_spawn_file_actions_adddup2(&actions, toBoard[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromBoard[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, board->logPath_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int spawned =
      ::posix_spawn(&board->pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(toBoard[0]);
  ::close(fromBoard[1]);
  // posix_spawn returns its error number instead of setting errno, so it is copied there for
  // systemError. The pid is put back to -1 so that the destructor kills nothing.
  if (spawned != 0) {
    board->pid_ = -1;
    errno = spawned;
    return std::unexpected(systemError("starting " + args[0]));
  }

  Console* console = board->console_.get();
  const pid_t pid = board->pid_;
  expect::SpawnOptions opt;
  opt.in = console;
  opt.out = console;
  opt.wait = [console] { return console->waitForEnd(); };
  opt.close = [console] { return console->end(); };
  // Tells whether QEMU still runs: with WNOHANG, si_pid stays 0 until it has exited. WNOWAIT
  // leaves the exit status uncollected, so the pid cannot be reused before the destructor's kill
  // and waitpid.
  opt.check = [pid] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  };
  auto session = expect::spawn(&opt, 10s);
  if (!session) {
    return std::unexpected(session.error());
  }
  board->session_ = std::move(session->session);

  // The boot takes a fraction of a second; the time-out is for a machine under load.
  const RE2 prompt(RE2::QuoteMeta(kPrompt));
  expect::ExpectResult first = board->session_->expect(prompt, 60s);
  // The message carries the console's text and QEMU's log, since a QEMU that refuses to start
  // explains itself only in the log.
  if (!first.ok()) {
    return std::unexpected(Error::plain("no U-Boot prompt: " + first.err->text() + "; console: " +
                                        first.output + "; QEMU: " + board->qemuLog()));
  }
  board->banner_ = std::move(first.output);
  return board;
}

QemuUboot::~QemuUboot() {
  // There is no session when boot() failed before making one.
  if (session_) {
    (void)session_->close();
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Reaps the child, trying again when a signal interrupts the wait.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // QEMU's end closed the console's output: the session's reader has ended.
  session_.reset();
  // Goes after the session, whose callbacks point to it.
  console_.reset();
}

std::string QemuUboot::qemuLog() const {
  // A log that cannot be opened gives an empty string.
  std::ifstream in(logPath_);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace zel::real_uboot
