// The user's terminal on Win32 handles. A console is read and written in UTF-16
// (ReadConsoleW, WriteConsoleW), so that our UTF-8 text and the board's shows right whatever the
// console's code page; a pipe or a file is read and written as bytes.
//
// Raw mode turns off line input, echo and processed input (Ctrl-C arrives as a character) and
// turns on virtual-terminal input (keys as the escape sequences a terminal sends) and output.
// Like the POSIX raw mode, a line feed then only moves down: the console's line editor writes
// CR LF itself, and the board's bytes pass to the screen unchanged. The saved modes are also
// recorded for the interruption handler (interrupt_win32.h), which sets them back when an
// interruption ends the program in raw mode.
//
// Whether the console window closes with the program is asked once, when the terminal is made
// (console_window.h has the rule); the children the update starts later attach to the console
// too, and must not count.
#include "platform/win32/terminal_win32.h"

#include <algorithm>
#include <ostream>
#include <streambuf>
#include <string>
#include <utility>

#include "platform/internal/console_window.h"
#include "platform/internal/input_buffer.h"
#include "platform/win32/interrupt_win32.h"

namespace zel::platform {

std::size_t completeUtf8Prefix(std::string_view bytes) {
  // Look back over at most three continuation bytes for the lead byte of the last sequence.
  std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= std::min<std::size_t>(4, n); ++back) {
    auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) {
      continue;  // a continuation byte
    }
    std::size_t length = c < 0x80             ? 1
                         : (c & 0xE0) == 0xC0 ? 2
                         : (c & 0xF0) == 0xE0 ? 3
                         : (c & 0xF8) == 0xF0 ? 4
                                              : 1;
    return length > back ? n - back : n;
  }
  return n;  // only continuation bytes: malformed, written as they are
}

bool endsKeyWait(const KEY_EVENT_RECORD& key) {
  if (!key.bKeyDown) {
    return false;
  }
  switch (key.wVirtualKeyCode) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_LWIN:
    case VK_RWIN:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
      return false;
    default:
      return true;
  }
}

namespace {

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return ::GetConsoleMode(h, &mode) != 0;
}

// Wine's own ntdll exports its version; Windows' does not.
bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool consoleClosesAtExit(HANDLE in, HANDLE out) {
  // Only the count matters: a list too short for every id still returns how many there are.
  DWORD ids[4];
  return windowClosesAtExit({
      .processes = ::GetConsoleProcessList(ids, 4),
      .inputIsConsole = isConsole(in),
      .outputIsConsole = isConsole(out),
      .underWine = underWine(),
  });
}

// An unbuffered stream buffer that writes straight to a handle; Output flushes each piece.
class HandleStreamBuf final : public std::streambuf {
 public:
  explicit HandleStreamBuf(HANDLE h) : h_(h), console_(isConsole(h)) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
      return traits_type::not_eof(c);
    }
    char ch = traits_type::to_char_type(c);
    return put(std::string_view(&ch, 1)) ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return put(std::string_view(s, static_cast<std::size_t>(n))) ? n : 0;
  }

 private:
  bool put(std::string_view bytes) {
    if (!console_) {
      return writeAll(bytes);
    }
    // A character cut between two writes is completed by the next one.
    carry_.append(bytes);
    std::size_t whole = completeUtf8Prefix(carry_);
    std::wstring text = widen(std::string_view(carry_).substr(0, whole));
    carry_.erase(0, whole);
    const wchar_t* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      DWORD done = 0;
      DWORD size = static_cast<DWORD>(std::min<std::size_t>(left, 8192));
      if (!::WriteConsoleW(h_, p, size, &done, nullptr) || done == 0) {
        return false;
      }
      p += done;
      left -= done;
    }
    return true;
  }

  bool writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
      DWORD done = 0;
      DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
      if (!::WriteFile(h_, bytes.data(), size, &done, nullptr) || done == 0) {
        return false;
      }
      bytes.remove_prefix(done);
    }
    return true;
  }

  const HANDLE h_;
  const bool console_;
  std::string carry_;  // the start of a UTF-8 sequence whose end has not been written yet
};

class Win32RawMode final : public RawMode {
 public:
  Win32RawMode(const interruption::SavedConsoleModes& saved, int slot)
      : saved_(saved), slot_(slot) {}
  ~Win32RawMode() override {
    interruption::restore(saved_);
    interruption::removeSavedModes(slot_);
  }

 private:
  interruption::SavedConsoleModes saved_;
  int slot_;  // the saved modes' record for the interruption handler
};

// Sets `mode` with `extra` added, or without `extra` where the console does not know those flags
// (an older Windows).
bool setModeWith(HANDLE h, DWORD mode, DWORD extra) {
  return ::SetConsoleMode(h, mode | extra) || ::SetConsoleMode(h, mode);
}

class Win32Terminal final : public Terminal {
 public:
  Win32Terminal(HANDLE in, HANDLE out, HANDLE err)
      : in_(in),
        outH_(out),
        errH_(err),
        closesAtExit_(consoleClosesAtExit(in, out)),
        outBuf_(out),
        errBuf_(err) {}

  Output& out() override { return out_; }
  Output& err() override { return err_; }

  std::expected<std::string, Error> readLine() override { return input_.readLine(); }

  std::expected<std::unique_ptr<RawMode>, Error> enterRawMode() override {
    interruption::SavedConsoleModes saved{.in = in_, .out = outH_};
    if (!::GetConsoleMode(in_, &saved.inMode)) {
      return fail(windowsError("raw mode", ::GetLastError()));
    }
    saved.hasOut = ::GetConsoleMode(outH_, &saved.outMode) != 0;
    const int slot = interruption::addSavedModes(saved);
    DWORD raw =
        saved.inMode & ~DWORD{ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT |
                              ENABLE_WINDOW_INPUT | ENABLE_MOUSE_INPUT};
    if (!setModeWith(in_, raw, ENABLE_VIRTUAL_TERMINAL_INPUT)) {
      const DWORD err = ::GetLastError();
      interruption::removeSavedModes(slot);
      return fail(windowsError("raw mode", err));
    }
    if (saved.hasOut) {
      setModeWith(outH_, saved.outMode | ENABLE_PROCESSED_OUTPUT,
                  ENABLE_VIRTUAL_TERMINAL_PROCESSING | DISABLE_NEWLINE_AUTO_RETURN);
    }
    return std::make_unique<Win32RawMode>(saved, slot);
  }

  std::expected<std::size_t, Error> readInput(std::span<char> buffer) override {
    return input_.readInput(buffer);
  }

  std::optional<TerminalSize> size() override {
    for (HANDLE h : {outH_, errH_}) {
      CONSOLE_SCREEN_BUFFER_INFO info;
      if (!::GetConsoleScreenBufferInfo(h, &info)) {
        continue;
      }
      int columns = info.srWindow.Right - info.srWindow.Left + 1;
      int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
      if (columns > 0 && rows > 0) {
        return TerminalSize{.columns = columns, .rows = rows};
      }
    }
    return std::nullopt;
  }

  bool closesAtExit() const override { return closesAtExit_; }

  bool isTerminal(Stream stream) const override {
    return isConsole(stream == Stream::out ? outH_ : errH_);
  }

  void waitForKey() override {
    if (!isConsole(in_)) {
      Terminal::waitForKey();  // a pipe or a file: one byte, or its end
      return;
    }
    // Keys typed while the update ran would close the window before its last lines are read.
    // The console's events are read directly, so a key without a character ends the wait too.
    ::FlushConsoleInputBuffer(in_);
    for (;;) {
      INPUT_RECORD event;
      DWORD n = 0;
      if (!::ReadConsoleInputW(in_, &event, 1, &n) || n == 0) {
        return;
      }
      if (event.EventType == KEY_EVENT && endsKeyWait(event.Event.KeyEvent)) {
        return;
      }
    }
  }

 private:
  // Reads the input once (InputBuffer::Fill). A console's end of input is Ctrl-Z at the start
  // of a line.
  std::expected<std::string, Error> fill() {
    DWORD mode = 0;
    if (::GetConsoleMode(in_, &mode)) {
      return fillFromConsole(mode);
    }
    char chunk[4096];
    DWORD n = 0;
    if (::ReadFile(in_, chunk, sizeof chunk, &n, nullptr)) {
      return std::string(chunk, n);
    }
    DWORD code = ::GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) {
      return std::string();
    }
    return fail(windowsError("read standard input", code));
  }

  std::expected<std::string, Error> fillFromConsole(DWORD mode) {
    wchar_t chunk[1024];
    DWORD n = 0;
    if (!::ReadConsoleW(in_, chunk, 1024, &n, nullptr)) {
      return fail(windowsError("read standard input", ::GetLastError()));
    }
    std::wstring text = std::exchange(highSurrogate_, {});
    text.append(chunk, n);
    if ((mode & ENABLE_LINE_INPUT) != 0 && text.starts_with(L'\x1a')) {
      return std::string();
    }
    // A character outside the basic plane may come in two reads; keep its first half.
    if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) {
      highSurrogate_ = text.back();
      text.pop_back();
    }
    std::string bytes = narrow(text);
    if (bytes.empty() && n > 0) {
      return fill();  // only half a character so far
    }
    return bytes;
  }

  // Constant after construction.
  const HANDLE in_;
  const HANDLE outH_;
  const HANDLE errH_;
  const bool closesAtExit_;

  HandleStreamBuf outBuf_;
  HandleStreamBuf errBuf_;
  std::ostream outStream_{&outBuf_};
  std::ostream errStream_{&errBuf_};
  Output out_{outStream_};
  Output err_{errStream_};

  std::wstring highSurrogate_;  // used by fill() only, which input_ calls under its lock
  InputBuffer input_{[this] { return fill(); }};
};

}  // namespace

std::unique_ptr<Terminal> makeTerminal(HANDLE in, HANDLE out, HANDLE err) {
  return std::make_unique<Win32Terminal>(in, out, err);
}

std::unique_ptr<Terminal> makeTerminal() {
  return makeTerminal(::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                      ::GetStdHandle(STD_ERROR_HANDLE));
}

}  // namespace zel::platform
