// LineEditor: the one-line editor of the interactive console, over a raw terminal.
//
// It reads keys from a byte source (the terminal in raw mode) and draws on a screen (the
// terminal's output), showing the typed characters itself since a raw terminal does not echo.
// The prompt is empty. Keys: printable characters and UTF-8 text; Backspace (0x7f or 0x08);
// Delete (ESC [ 3 ~); Left and Right (ESC [ D / C, ESC O D / C); Home and End (ESC [ H / F,
// ESC O H / F, ESC [ 1 ~ / 4 ~, ESC [ 7 ~ / 8 ~, Ctrl-A / Ctrl-E); Up and Down through the lines
// entered in this editor; Enter (CR or LF, a CR LF pair counts once); Ctrl-D, which ends the
// input on an empty line and deletes the character under the cursor otherwise; Ctrl-C, which
// ends the input like Ctrl-D whatever the line holds. Other control keys and escape sequences
// are ignored.
//
// The cursor moves by code point, and every code point is taken to be one column wide (wide and
// combining characters are not measured). The line never wraps: it is shown in a window that
// ends one column before the right edge and scrolls sideways to keep the cursor in view.
//
// Output written with print() while a line is being edited goes above the line: the line is
// taken off the screen, the output written with each LF as CR LF, and the line drawn again with
// the cursor where it was. Output that does not end with a line feed (a shell's prompt) stays on
// the screen, and the line is drawn after it; when it leaves fewer than kMinWindow columns, the
// line starts on the next row. On Enter the line is taken off the screen too: the board echoes
// what it is sent, and that echo shows the line.
//
// Thread safety: readLine() is called from one thread at a time; print() may be called from any
// thread at any time. One lock guards the screen, so output and editing never mix within a row.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/mutex.h"
#include "platform/terminal.h"

namespace zel::console {

// readLine()'s failure when the user pressed Ctrl-C.
inline constexpr std::string_view kInterruptText = "Interrupt";

class LineEditor {
 public:
  // The screen's size when it can be read; 80 x 24 is assumed otherwise.
  using SizeSource = std::function<std::optional<platform::TerminalSize>()>;

  // The fewest columns a line is given beside output that does not end with a line feed.
  static constexpr int kMinWindow = 10;

  // `keys` and `screen` must outlive the editor. `size` is asked before each redraw, so the
  // editor follows a terminal that is resized.
  LineEditor(Reader& keys, Writer& screen, SizeSource size = {});

  // The next line without its end, when the user presses Enter. Error::endOfFile() for Ctrl-D on
  // an empty line, kInterruptText for Ctrl-C, or the key source's failure.
  [[nodiscard]] std::expected<std::string, Error> readLine();

  // Shows `bytes` above the line being edited (see the top of this file).
  void print(std::string_view bytes);

 private:
  enum class KeyKind {
    none,
    insert,
    backspace,
    del,
    left,
    right,
    home,
    end,
    up,
    down,
    enter,
    endOfInput,
    interrupt
  };
  struct Key {
    KeyKind kind = KeyKind::none;
    char32_t codePoint = 0;
  };

  // Where a byte of output leaves the cursor, as far as it can be told: printable characters
  // move it one column, CR and LF to the first, escape sequences not at all.
  struct ColumnTracker {
    enum class State { ground, escape, csi, osc, oscEscape };
    void feed(unsigned char byte, int columns);
    int column = 0;  // columns means "at the right edge, about to wrap"
    State state = State::ground;
  };

  // Decodes the next key from one byte of input; none while a sequence is incomplete.
  Key decode(unsigned char byte);
  Key decodeGround(unsigned char byte);
  static Key cursorKey(unsigned char letter);
  Key decodeCsi(unsigned char final);

  // Each appends what it draws to `screen`.
  // Applies `key`; sets `result` when the key ends readLine().
  void apply(const Key& key, std::string& screen,
             std::optional<std::expected<std::string, Error>>& result) REQUIRES(mu_);
  void recall(std::size_t index) REQUIRES(mu_);
  void finishLine(std::string& screen) REQUIRES(mu_);
  void erase(std::string& screen) REQUIRES(mu_);
  void render(std::string& screen) REQUIRES(mu_);
  int columns() REQUIRES(mu_);

  // Constant after construction.
  Reader& keys_;
  Writer& screenOut_;
  const SizeSource size_;

  // Used by readLine() only.
  std::string pending_;  // keys read and not yet decoded
  std::size_t pendingPos_ = 0;
  enum class DecodeState { ground, escape, csi, ss3, utf8 } decodeState_ = DecodeState::ground;
  std::string sequence_;  // parameter bytes of a CSI sequence
  char32_t utf8CodePoint_ = 0;
  int utf8Needed_ = 0;
  char32_t utf8Min_ = 0;
  bool afterCr_ = false;  // the last byte was CR: an LF right after it is the same Enter

  Mutex mu_;  // also orders the writes to the screen
  std::u32string line_ GUARDED_BY(mu_);
  std::size_t cursor_ GUARDED_BY(mu_) = 0;  // index into line_
  std::size_t scroll_ GUARDED_BY(mu_) = 0;  // index of the first code point shown
  std::vector<std::u32string> history_ GUARDED_BY(mu_);
  std::size_t historyIndex_ GUARDED_BY(mu_) = 0;  // history_.size() while on the new line
  std::u32string draft_ GUARDED_BY(mu_);          // the new line while an older one is shown
  int columns_ GUARDED_BY(mu_) = 80;              // the last width that could be read
  // What the screen shows: the line's visible part, starting at output_.column, and the cursor.
  std::u32string shown_ GUARDED_BY(mu_);
  std::size_t shownCursor_ GUARDED_BY(mu_) = 0;
  ColumnTracker output_ GUARDED_BY(mu_);
};

}  // namespace zel::console
