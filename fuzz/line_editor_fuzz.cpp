// Fuzz target: the console's line editor, fed the user's keys and the board's output.
//
// The input is a byte of flags, a byte that picks the width, then records of one tag byte, one
// length byte and that many bytes: keys (tag 0), output shown with print() (tag 1) or, in raw
// mode, a new width (tag 2). Output and widths take effect when the editor asks for the keys
// after them, as board output does that arrives while the user types.
//
// Checks:
//  - every line read is valid UTF-8 without control characters;
//  - the same keys read in chunks and one byte at a time give the same lines and the very same
//    bytes on the screen (no state is lost at a chunk's end);
//  - unless in raw mode (arbitrary output and widths), a model of the terminal's row follows the
//    screen: the editor writes nothing but text, CR LF, cursor moves and erase-to-end; the line
//    is drawn right after the output, never in the last column and never wraps; no character of
//    the line is left behind on a row that output pushes up; when a line ends, the line is gone
//    and the cursor is back where the output left it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/line_editor.h"

using zel::Error;
using zel::Result;
using zel::console::LineEditor;

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "line_editor_fuzz: %s\n", what);
    std::abort();
  }
}

enum class Tag { keys, print, resize };

struct Event {
  Tag tag;
  std::string bytes;
};

// Decodes one UTF-8 sequence at `s[i]`; the code point, or nothing when the bytes there are not
// a valid, shortest-form sequence of a Unicode scalar value.
std::optional<char32_t> decodeUtf8(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int extra = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    extra = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    extra = 2;
  } else if (b >= 0xF0 && b <= 0xF4) {
    extra = 3;
  } else if (b >= 0x80) {
    return std::nullopt;
  }
  char32_t c = extra == 0 ? b : b & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    if (i + k >= s.size()) {
      return std::nullopt;
    }
    auto next = static_cast<unsigned char>(s[i + k]);
    if ((next & 0xC0) != 0x80) {
      return std::nullopt;
    }
    c = (c << 6) | (next & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    return std::nullopt;
  }
  i += static_cast<std::size_t>(extra) + 1;
  return c;
}

void checkLine(const std::string& line) {
  for (std::size_t i = 0; i < line.size();) {
    auto c = decodeUtf8(line, i);
    check(c.has_value(), "a line read is not valid UTF-8");
    check(*c >= 0x20 && *c != 0x7F, "a line read holds a control character");
  }
}

// One row of the terminal as the model sees it: which cells show output ('O') or the line ('L').
class RowModel {
 public:
  explicit RowModel(int width) : width_(width), cells_(static_cast<std::size_t>(width), ' ') {}

  // Bytes the editor drew on its own.
  void editor(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
      if (bytes.substr(i).starts_with("\r\n")) {
        newRow();
        col_ = 0;
        outCol_ = 0;
        i += 2;
      } else if (bytes[i] == '\x1b') {
        check(i + 2 < bytes.size() && bytes[i + 1] == '[', "a stray escape from the editor");
        std::size_t j = i + 2;
        int n = 0;
        while (j < bytes.size() && bytes[j] >= '0' && bytes[j] <= '9') {
          n = std::min(n * 10 + (bytes[j++] - '0'), 1 << 20);
        }
        check(j < bytes.size(), "an unfinished sequence from the editor");
        const bool hasCount = j > i + 2;
        const int at = std::min(col_, width_ - 1);
        switch (bytes[j]) {
          case 'C':
            check(hasCount && n >= 1 && at + n <= width_ - 1, "a move right past the edge");
            col_ = at + n;
            break;
          case 'D':
            check(hasCount && n >= 1 && n <= at, "a move left past the start");
            col_ = at - n;
            break;
          case 'K':
            check(!hasCount, "an erase with a count");
            std::fill(cells_.begin() + at, cells_.end(), ' ');
            break;
          default:
            check(false, "an unexpected sequence from the editor");
        }
        i = j + 1;
      } else {
        auto c = decodeUtf8(bytes, i);
        check(c.has_value(), "the editor drew invalid UTF-8");
        check(*c >= 0x20 && *c != 0x7F, "the editor drew a control character");
        put('L');
        check(col_ <= width_ - 1, "the line reached the last column");
      }
    }
  }

  // The output as print() passes it on (printable ASCII, CR LF).
  void output(std::string_view bytes) {
    for (char c : bytes) {
      if (c == '\r') {
        col_ = 0;
      } else if (c == '\n') {
        newRow();
      } else {
        put('O');
      }
    }
    outCol_ = col_;
  }

  // Between writes: the line, if shown, is one run of cells right after the output, with the
  // cursor in it or just after it.
  void checkSettled(bool lineEnded) const {
    std::size_t first = cells_.find('L');
    if (first == std::string::npos) {
      check(col_ == outCol_, "the cursor is not where the output left it");
      return;
    }
    check(!lineEnded, "the line is still shown after it ended");
    check(static_cast<int>(first) == outCol_, "the line does not start after the output");
    std::size_t last = cells_.find_last_of('L');
    check(cells_.find_first_not_of('L', first) > last, "the line is not drawn in one piece");
    check(col_ >= outCol_ && col_ <= static_cast<int>(last) + 1, "the cursor is off the line");
  }

 private:
  void put(char tag) {
    if (col_ >= width_) {  // the terminal wraps before it draws
      newRow();
      col_ = 0;
    }
    cells_[static_cast<std::size_t>(col_++)] = tag;
  }
  void newRow() {
    check(cells_.find('L') == std::string::npos, "a piece of the line was pushed up");
    std::fill(cells_.begin(), cells_.end(), ' ');
  }

  int width_;
  std::string cells_;
  int col_ = 0;     // width_ means "after the last column, about to wrap"
  int outCol_ = 0;  // where the output left the cursor
};

// Hands the editor its keys, and runs the other events when it asks for keys at their place.
class Keys final : public zel::Reader {
 public:
  Keys(const std::vector<Event>& events, std::size_t chunk) : events_(events), chunk_(chunk) {}

  std::function<void(const Event&)> onEvent;

  std::expected<std::size_t, Error> read(std::span<char> buffer) override {
    while (next_ < events_.size() &&
           (events_[next_].tag != Tag::keys || pos_ == events_[next_].bytes.size())) {
      if (events_[next_].tag != Tag::keys) {
        onEvent(events_[next_]);
      }
      ++next_;
      pos_ = 0;
    }
    if (next_ == events_.size()) {
      ended = true;
      return 0;
    }
    const std::string& keys = events_[next_].bytes;
    std::size_t n = std::min({chunk_, buffer.size(), keys.size() - pos_});
    std::copy_n(keys.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }

  bool ended = false;

 private:
  const std::vector<Event>& events_;
  std::size_t chunk_;
  std::size_t next_ = 0;
  std::size_t pos_ = 0;
};

// The end of the sequence ESC [ digits `final` at `i`, or `i` when there is none.
std::size_t skipCsi(std::string_view bytes, std::size_t i, char final) {
  if (!bytes.substr(i).starts_with("\x1b[")) {
    return i;
  }
  std::size_t j = bytes.find_first_not_of("0123456789", i + 2);
  return j != std::string_view::npos && bytes[j] == final ? j + 1 : i;
}

class ScreenOut final : public zel::Writer {
 public:
  Result write(std::string_view bytes) override {
    all += bytes;
    if (model) {
      if (printing) {
        // print() writes: taking the line off (escape sequences only), the output, the line.
        std::size_t start = skipCsi(bytes, 0, 'D');
        start = skipCsi(bytes, start, 'K');
        check(bytes.substr(start).starts_with(printed), "print() changed the output");
        model->editor(bytes.substr(0, start));
        model->output(printed);
        model->editor(bytes.substr(start + printed.size()));
      } else {
        model->editor(bytes);
      }
      model->checkSettled(false);
    }
    return {};
  }

  std::string all;
  std::optional<RowModel> model;
  bool printing = false;
  std::string printed;  // what print() is passing on, LF as CR LF
};

struct Run {
  std::vector<std::string> outcomes;
  std::string screen;
};

Run run(const std::vector<Event>& events, std::size_t chunk, bool raw, int width, bool noSize) {
  Keys keys(events, chunk);
  ScreenOut screen;
  if (!raw) {
    screen.model.emplace(noSize ? 80 : width);
  }
  int columns = width;
  LineEditor editor(keys, screen, [&]() -> std::optional<zel::platform::TerminalSize> {
    if (noSize) {
      return std::nullopt;
    }
    return zel::platform::TerminalSize{columns, 24};
  });
  keys.onEvent = [&](const Event& e) {
    if (e.tag == Tag::resize) {
      if (raw && e.bytes.size() >= 2) {
        columns =
            static_cast<std::int8_t>(e.bytes[0]) * 256 + static_cast<unsigned char>(e.bytes[1]);
      }
      return;
    }
    std::string shown = e.bytes;
    if (!raw) {
      for (char& c : shown) {
        if (c != '\n') {
          c = static_cast<char>(0x20 + static_cast<unsigned char>(c) % 95);
        }
      }
    }
    screen.printing = true;
    screen.printed.clear();
    for (char c : shown) {
      if (c == '\n') {
        screen.printed += '\r';
      }
      screen.printed += c;
    }
    editor.print(shown);
    screen.printing = false;
  };

  Run result;
  for (;;) {
    auto line = editor.readLine();
    if (screen.model) {
      screen.model->checkSettled(!keys.ended);  // at the end of the keys the line stays
    }
    if (line) {
      checkLine(*line);
      result.outcomes.push_back("line " + *line);
    } else {
      result.outcomes.push_back("error " + line.error().text());
      if (keys.ended) {
        break;
      }
    }
  }
  result.screen = std::move(screen.all);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const bool raw = bytes[0] & 1;
  const bool noSize = bytes[0] & 2;
  const std::size_t chunk = 1 + (bytes[0] >> 2) * 4;
  const int width = 2 + bytes[1] % 200;

  std::vector<Event> events;
  for (std::size_t i = 2; i + 1 < size;) {
    auto tag = static_cast<Tag>(bytes[i] % 3);
    std::size_t n = std::min<std::size_t>(bytes[i + 1], size - i - 2);
    events.push_back({tag, std::string(reinterpret_cast<const char*>(bytes + i + 2), n)});
    i += 2 + n;
  }

  Run chunked = run(events, chunk, raw, width, noSize);
  Run bytewise = run(events, 1, raw, width, noSize);
  check(chunked.outcomes == bytewise.outcomes, "chunked keys read other lines");
  check(chunked.screen == bytewise.screen, "chunked keys drew another screen");
  return 0;
}
