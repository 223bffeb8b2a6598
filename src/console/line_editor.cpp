/*
 * Turns raw key bytes into edits of one line and draws each change as a difference from what the
 * row already shows. readLine() passes each byte through decode() and the resulting key to
 * apply(), gathers the drawing in one string and writes it before it returns or waits for more
 * keys. print() takes the line off, writes the output and draws the line again, while output_
 * follows the column where that output ends and the line starts. This works only while shown_ and
 * shownCursor_ match the terminal, so they change together with the drawing, under mu_.
 */
#include "console/line_editor.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

namespace zel::console {
namespace {

constexpr std::size_t kHistoryLimit = 1000;
constexpr std::size_t kSequenceLimit = 16;  // parameter bytes kept of one escape sequence

// Makes no range check: the decoder has already refused surrogates and values above 0x10FFFF.
// U+00E9 becomes 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    appendUtf8(out, c);
  }
  return out;
}

// Moves the cursor along the row from cell `from` to cell `to`.
void moveCursor(std::string& screen, std::size_t from, std::size_t to) {
  if (to < from) {
    screen += fmt::format("\x1b[{}D", from - to);
  }
  if (to > from) {
    screen += fmt::format("\x1b[{}C", to - from);
  }
}

}  // namespace

LineEditor::LineEditor(Reader& keys, Writer& screen, SizeSource size)
    : keys_(keys), screenOut_(screen), size_(std::move(size)) {}

std::expected<std::string, Error> LineEditor::readLine() {
  for (;;) {
    {
      MutexLock lock(mu_);
      std::string screen;
      std::optional<std::expected<std::string, Error>> result;
      // Stops at the first key that ends the line and leaves the rest in pending_ for the next
      // call: pasting "a\nb\n" gives "a", then "b" without another read.
      while (!result && pendingPos_ < pending_.size()) {
        apply(decode(static_cast<unsigned char>(pending_[pendingPos_++])), screen, result);
      }
      if (!screen.empty()) {
        (void)screenOut_.write(screen);
      }
      if (result) {
        return *std::move(result);
      }
    }
    // Everything read has been used: wait for more keys without holding the screen.
    std::array<char, 256> buffer;
    auto n = keys_.read(buffer);
    if (!n) {
      return fail(n.error());
    }
    if (*n == 0) {
      return fail(Error::endOfFile());
    }
    pending_.assign(buffer.data(), *n);
    pendingPos_ = 0;
  }
}

void LineEditor::print(std::string_view bytes) {
  MutexLock lock(mu_);
  std::string screen;
  // Must come before the output is fed to output_: the line on the screen starts at the old output
  // column.
  erase(screen);
  const int width = columns();
  for (char c : bytes) {
    if (c == '\n') {
      screen += '\r';
    }
    screen += c;
    // The added CR is not fed: the tracker takes LF alone as a return to column 0, which is where
    // CR LF leaves the cursor.
    output_.feed(static_cast<unsigned char>(c), width);
  }
  render(screen);
  (void)screenOut_.write(screen);
}

// Takes one byte and yields at most one key. The state lives in members, so a sequence split
// between two reads is still decoded whole.
LineEditor::Key LineEditor::decode(unsigned char byte) {
  switch (decodeState_) {
    case DecodeState::ground:
      return decodeGround(byte);
    case DecodeState::escape:
      if (byte == '[') {
        decodeState_ = DecodeState::csi;
        sequence_.clear();
      } else if (byte == 'O') {
        decodeState_ = DecodeState::ss3;
      } else {
        decodeState_ = DecodeState::ground;  // Alt with a key, or a lone Esc: ignored
      }
      return {};
    case DecodeState::csi:
      if (byte >= 0x20 && byte <= 0x3F) {
        // Bytes past the limit are dropped but still consumed, so the tail of an overlong sequence
        // is not typed into the line.
        if (sequence_.size() < kSequenceLimit) {
          sequence_ += static_cast<char>(byte);
        }
        return {};
      }
      // Reset before the byte is dispatched, because decodeGround() may start a new sequence: an
      // ESC here sets the escape state, which a later reset would lose.
      decodeState_ = DecodeState::ground;
      if (byte >= 0x40 && byte <= 0x7E) {
        return decodeCsi(byte);
      }
      return decodeGround(byte);  // a broken sequence: the byte stands on its own
    case DecodeState::ss3:
      decodeState_ = DecodeState::ground;
      return cursorKey(byte);
    case DecodeState::utf8:
      if ((byte & 0xC0) != 0x80) {
        decodeState_ = DecodeState::ground;  // a cut sequence is dropped
        return decodeGround(byte);
      }
      // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 0x82, then 0x20AC.
      utf8CodePoint_ = (utf8CodePoint_ << 6) | (byte & 0x3F);
      if (--utf8Needed_ > 0) {
        return {};
      }
      decodeState_ = DecodeState::ground;
      // Overlong forms, surrogates and values past the last code point are dropped.
      if (utf8CodePoint_ < utf8Min_ || utf8CodePoint_ > 0x10FFFF ||
          (utf8CodePoint_ >= 0xD800 && utf8CodePoint_ <= 0xDFFF)) {
        return {};
      }
      return {KeyKind::insert, utf8CodePoint_};
  }
  return {};
}

LineEditor::Key LineEditor::decodeGround(unsigned char byte) {
  // Updated on every byte that arrives here, so only an LF directly after a CR is swallowed. As a
  // member it also covers a pair whose CR already ended the previous readLine().
  const bool afterCr = std::exchange(afterCr_, byte == '\r');
  // Stores the lead byte's payload bits, the continuation bytes still due, and the smallest code
  // point that needs this length, against which decode() refuses overlong forms.
  auto startUtf8 = [&](int needed, char32_t bits, char32_t min) {
    decodeState_ = DecodeState::utf8;
    utf8Needed_ = needed;
    utf8CodePoint_ = bits;
    utf8Min_ = min;
    return Key{};
  };
  switch (byte) {
    case '\r':
      return {KeyKind::enter};
    case '\n':
      return afterCr ? Key{} : Key{KeyKind::enter};
    case 0x01:
      return {KeyKind::home};  // Ctrl-A
    case 0x03:
      return {KeyKind::interrupt};  // Ctrl-C
    case 0x04:
      return {KeyKind::endOfInput};  // Ctrl-D
    case 0x05:
      return {KeyKind::end};  // Ctrl-E
    case 0x08:
    case 0x7F:
      return {KeyKind::backspace};
    case 0x1B:
      decodeState_ = DecodeState::escape;
      return {};
    default:
      break;
  }
  if (byte < 0x20) {
    return {};
  }
  if (byte < 0x7F) {
    return {KeyKind::insert, byte};
  }
  // 0xC0 and 0xC1 are left out since they could only begin overlong forms, and leads above 0xF4
  // would pass 0x10FFFF.
  if (byte >= 0xC2 && byte <= 0xDF) {
    return startUtf8(1, byte & 0x1F, 0x80);
  }
  if (byte >= 0xE0 && byte <= 0xEF) {
    return startUtf8(2, byte & 0x0F, 0x800);
  }
  if (byte >= 0xF0 && byte <= 0xF4) {
    return startUtf8(3, byte & 0x07, 0x10000);
  }
  return {};  // a continuation byte without its lead, or no UTF-8 at all
}

// The cursor keys' final letters, the same after ESC [ and ESC O.
LineEditor::Key LineEditor::cursorKey(unsigned char letter) {
  switch (letter) {
    case 'A':
      return {KeyKind::up};
    case 'B':
      return {KeyKind::down};
    case 'C':
      return {KeyKind::right};
    case 'D':
      return {KeyKind::left};
    case 'H':
      return {KeyKind::home};
    case 'F':
      return {KeyKind::end};
    default:
      return {};
  }
}

// Parameters must match as a whole, so "3;5" before '~' is ignored, not taken for Delete.
LineEditor::Key LineEditor::decodeCsi(unsigned char final) {
  if (sequence_.empty()) {
    return cursorKey(final);
  }
  if (final == '~') {
    if (sequence_ == "1" || sequence_ == "7") {
      return {KeyKind::home};
    }
    if (sequence_ == "4" || sequence_ == "8") {
      return {KeyKind::end};
    }
    if (sequence_ == "3") {
      return {KeyKind::del};
    }
  }
  return {};  // keys with modifiers, function keys
}

// Keys that change nothing return without drawing. Keys that end the line go through finishLine(),
// which erases the row, and so skip the render() at the end.
void LineEditor::apply(const Key& key, std::string& screen,
                       std::optional<std::expected<std::string, Error>>& result) {
  switch (key.kind) {
    case KeyKind::none:
      return;
    case KeyKind::insert:
      line_.insert(cursor_++, 1, key.codePoint);
      break;
    case KeyKind::backspace:
      if (cursor_ == 0) {
        return;
      }
      line_.erase(--cursor_, 1);
      break;
    case KeyKind::endOfInput:
      if (line_.empty()) {
        result = fail(Error::endOfFile());
        finishLine(screen);
        return;
      }
      [[fallthrough]];  // Ctrl-D on a line deletes like Delete
    case KeyKind::del:
      if (cursor_ == line_.size()) {
        return;
      }
      line_.erase(cursor_, 1);
      break;
    case KeyKind::left:
      if (cursor_ == 0) {
        return;
      }
      --cursor_;
      break;
    case KeyKind::right:
      if (cursor_ == line_.size()) {
        return;
      }
      ++cursor_;
      break;
    case KeyKind::home:
      cursor_ = 0;
      break;
    case KeyKind::end:
      cursor_ = line_.size();
      break;
    case KeyKind::up:
      // Also covers an empty history, where the index and the size are both 0.
      if (historyIndex_ == 0) {
        return;
      }
      recall(historyIndex_ - 1);
      break;
    case KeyKind::down:
      if (historyIndex_ == history_.size()) {
        return;
      }
      recall(historyIndex_ + 1);
      break;
    case KeyKind::enter:
      // Taken before finishLine() clears line_.
      result = utf8(line_);
      // An empty line is returned but not remembered, and only a direct repeat is skipped: a, b, a
      // are all kept.
      if (!line_.empty() && (history_.empty() || history_.back() != line_)) {
        if (history_.size() == kHistoryLimit) {
          history_.erase(history_.begin());
        }
        history_.push_back(line_);
      }
      finishLine(screen);
      return;
    case KeyKind::interrupt:
      result = fail(std::string(kInterruptText));
      finishLine(screen);
      return;
  }
  render(screen);
}

// The draft is saved only when leaving the new line, so Down past the newest entry brings it back.
// Edits to a recalled line are not written to history_ and are lost on the next Up or Down. The
// index may equal history_.size(), which means the draft.
void LineEditor::recall(std::size_t index) {
  if (historyIndex_ == history_.size()) {
    draft_ = line_;
  }
  historyIndex_ = index;
  line_ = index == history_.size() ? draft_ : history_[index];
  cursor_ = line_.size();
}

void LineEditor::finishLine(std::string& screen) {
  erase(screen);
  line_.clear();
  draft_.clear();
  cursor_ = 0;
  scroll_ = 0;
  // Must follow the push into history_, or the index would point at the newest entry instead of
  // the new line.
  historyIndex_ = history_.size();
}

// Clears from the line's first cell to the end of the row, so output to its left stays and the
// cursor is left right after it.
void LineEditor::erase(std::string& screen) {
  moveCursor(screen, shownCursor_, 0);
  if (!shown_.empty()) {
    screen += "\x1b[K";
  }
  shown_.clear();
  shownCursor_ = 0;
}

void LineEditor::render(std::string& screen) {
  const int width = columns();
  // Only a line not yet drawn may change rows. At width 80, output ending in column 72 leaves 7
  // cells and forces a new row; column 69 leaves 10 and does not.
  if (!line_.empty() && shown_.empty() && output_.column > 0 &&
      width - output_.column - 1 < kMinWindow) {
    screen += "\r\n";  // too little room beside the output: the line gets a row of its own
    output_.column = 0;
  }
  // The window ends one column before the edge, so drawing never reaches the wrap position.
  const auto window = static_cast<std::size_t>(std::max(1, width - output_.column - 1));
  if (cursor_ < scroll_) {
    scroll_ = cursor_;
  }
  // Puts the cursor in the window's last cell: with a window of 79 and the cursor at 79, scroll_
  // becomes 1 and the cursor is drawn in cell 78.
  if (cursor_ >= scroll_ + window) {
    scroll_ = cursor_ - window + 1;
  }
  // Scroll back when the line has become short enough to show more of it.
  scroll_ = line_.size() + 1 > window ? std::min(scroll_, line_.size() + 1 - window) : 0;

  // scroll_ is at most cursor_ here, so substr never starts past the line's end.
  const std::u32string visible = line_.substr(scroll_, window);
  const std::size_t cursorCell = cursor_ - scroll_;
  const auto same = std::mismatch(shown_.begin(), shown_.end(), visible.begin(), visible.end());
  const auto kept = static_cast<std::size_t>(same.first - shown_.begin());
  if (kept == shown_.size() && kept == visible.size()) {
    moveCursor(screen, shownCursor_, cursorCell);  // the same text: only the cursor moves
  } else {
    // Keeps the common start and rewrites the rest: "boot" to "boat" moves to cell 2 and writes
    // "at". A shorter text needs the clear as well, or its old tail would stay visible.
    moveCursor(screen, shownCursor_, kept);
    screen += utf8(std::u32string_view(visible).substr(kept));
    if (shown_.size() > visible.size()) {
      screen += "\x1b[K";
    }
    moveCursor(screen, visible.size(), cursorCell);
  }
  shown_ = visible;
  shownCursor_ = cursorCell;
}

// A failed query or a width of 0 keeps the last good value. size_ runs with mu_ held, so it must
// not call print() or readLine().
int LineEditor::columns() {
  if (size_) {
    if (auto size = size_(); size && size->columns > 0) {
      columns_ = size->columns;
    }
  }
  return columns_;
}

void LineEditor::ColumnTracker::feed(unsigned char byte, int columns) {
  // A pending wrap has column equal to columns while the cursor still sits in the last cell, so
  // backspace and tab count from there: at width 80, backspace goes from 80 to 78.
  const int cell = std::min(column, columns - 1);  // where the cursor is drawn
  switch (state) {
    case State::ground:
      break;
    case State::escape:
      if (byte == '[') {
        state = State::csi;
      } else if (byte == ']') {
        state = State::osc;
      } else if (byte < 0x20 || byte > 0x2F) {  // intermediates keep the sequence going
        state = State::ground;
      }
      return;
    case State::csi:
      if (byte >= 0x40 && byte <= 0x7E) {
        state = State::ground;
      }
      return;
    case State::osc:
      if (byte == 0x07) {
        state = State::ground;
      }
      if (byte == 0x1B) {
        state = State::oscEscape;
      }
      return;
    case State::oscEscape:
      state = byte == '\\' ? State::ground : State::osc;
      return;
  }
  if (byte == 0x1B) {
    state = State::escape;
  } else if (byte == '\r' || byte == '\n') {
    column = 0;
  } else if (byte == '\b') {
    column = std::max(0, cell - 1);
  } else if (byte == '\t') {
    // Tab stops are 8 cells apart and stop at the last cell: from 3 to 8, but from 75 to 79 at
    // width 80.
    column = std::min(columns - 1, (cell / 8 + 1) * 8);
  } else if (byte < 0x20 || byte == 0x7F || (byte >= 0x80 && byte <= 0xBF)) {
    // other controls and UTF-8 continuation bytes take no column
  } else {
    // A character printed at the pending wrap lands in the next row's first cell, leaving the
    // cursor in column 1.
    column = column >= columns ? 1 : column + 1;
  }
}

}  // namespace zel::console
