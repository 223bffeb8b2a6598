// The user's terminal on file descriptors. Input is read from the descriptor itself, not through
// std::cin, so that line input for the prompts and key input for the console share one buffer
// (InputBuffer).
//
// Raw mode is the classic one of cfmakeraw(): besides echo, line editing and signal keys it also
// turns off output processing (a "\n" is no longer sent as CR LF). The console's line editor
// writes CR LF itself, and the board's bytes pass to the screen unchanged. The saved mode is
// also recorded for the interruption handler (interrupt_posix.h), which sets it back when a
// signal ends the program in raw mode.
//
// It never says that its window closes at exit (Terminal::closesAtExit): a terminal window here
// belongs to the shell the program was started from, or stays open after it ends.
#include "platform/posix/terminal_posix.h"

#include <cerrno>
#include <ostream>
#include <streambuf>
#include <string>

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/internal/input_buffer.h"
#include "platform/posix/fd.h"
#include "platform/posix/interrupt_posix.h"

namespace zel::platform {
namespace {

// An unbuffered stream buffer that writes straight to a descriptor; Output flushes each piece.
class FdStreamBuf final : public std::streambuf {
 public:
  explicit FdStreamBuf(int fd) : fd_(fd) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
      return traits_type::not_eof(c);
    }
    char ch = traits_type::to_char_type(c);
    return writeAll(&ch, 1) ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return writeAll(s, static_cast<std::size_t>(n)) ? n : 0;
  }

 private:
  bool writeAll(const char* s, std::size_t n) {
    while (n > 0) {
      ssize_t done = ::write(fd_, s, n);
      if (done < 0 && errno == EINTR) {
        continue;
      }
      if (done <= 0) {
        return false;
      }
      s += done;
      n -= static_cast<std::size_t>(done);
    }
    return true;
  }

  int fd_;
};

class PosixRawMode final : public RawMode {
 public:
  PosixRawMode(int fd, const termios& saved, int slot) : fd_(fd), saved_(saved), slot_(slot) {}
  ~PosixRawMode() override {
    ::tcsetattr(fd_, TCSANOW, &saved_);
    interruption::removeSavedMode(slot_);
  }

 private:
  int fd_;
  termios saved_;
  int slot_;  // the saved mode's record for the interruption handler
};

class PosixTerminal final : public Terminal {
 public:
  PosixTerminal(int in, int out, int err)
      : in_(in), outFd_(out), errFd_(err), outBuf_(out), errBuf_(err) {}

  Output& out() override { return out_; }
  Output& err() override { return err_; }

  std::expected<std::string, Error> readLine() override { return input_.readLine(); }

  std::expected<std::unique_ptr<RawMode>, Error> enterRawMode() override {
    termios saved;
    if (::tcgetattr(in_, &saved) != 0) {
      return fail(errnoError("raw mode", errno));
    }
    termios raw = saved;
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;  // each read returns as soon as one key has arrived
    raw.c_cc[VTIME] = 0;
    const int slot = interruption::addSavedMode(in_, saved);
    // TCSANOW rather than TCSAFLUSH: keys typed ahead stay for the console to read.
    if (::tcsetattr(in_, TCSANOW, &raw) != 0) {
      const int err = errno;
      interruption::removeSavedMode(slot);
      return fail(errnoError("raw mode", err));
    }
    return std::make_unique<PosixRawMode>(in_, saved, slot);
  }

  std::expected<std::size_t, Error> readInput(std::span<char> buffer) override {
    return input_.readInput(buffer);
  }

  std::optional<TerminalSize> size() override {
    for (int fd : {outFd_, in_, errFd_}) {
      winsize ws{};
      if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        return TerminalSize{.columns = ws.ws_col, .rows = ws.ws_row};
      }
    }
    return std::nullopt;
  }

  bool isTerminal(Stream stream) const override {
    return ::isatty(stream == Stream::out ? outFd_ : errFd_) == 1;
  }

 private:
  // Reads the input once (InputBuffer::Fill).
  std::expected<std::string, Error> fill() {
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(in_, chunk, sizeof chunk);
      if (n >= 0) {
        return std::string(chunk, static_cast<std::size_t>(n));
      }
      if (errno != EINTR) {
        return fail(errnoError("read standard input", errno));
      }
    }
  }

  // Constant after construction.
  const int in_;
  const int outFd_;
  const int errFd_;

  FdStreamBuf outBuf_;
  FdStreamBuf errBuf_;
  std::ostream outStream_{&outBuf_};
  std::ostream errStream_{&errBuf_};
  Output out_{outStream_};
  Output err_{errStream_};

  InputBuffer input_{[this] { return fill(); }};
};

}  // namespace

std::unique_ptr<Terminal> makeTerminal(int in, int out, int err) {
  return std::make_unique<PosixTerminal>(in, out, err);
}

std::unique_ptr<Terminal> makeTerminal() {
  return makeTerminal(0, 1, 2);
}

}  // namespace zel::platform
