#include "base/screen.h"

#include <algorithm>
#include <atomic>

namespace zel {
namespace {

// The columns that take the status line away, with the "^C" a terminal echoes behind it: read by
// an interruption's handler (statusLineErasure()).
constinit std::atomic<std::size_t> erasureColumns{0};
static_assert(std::atomic<std::size_t>::is_always_lock_free);

}  // namespace

std::size_t statusLineErasure() {
  return erasureColumns.load();
}

void Screen::setDrawn(std::size_t columns) {
  drawn_ = columns;
  // Two more for an echoed "^C", but never into the last column, where the row would wrap.
  const std::size_t room = columns_ > 1 ? static_cast<std::size_t>(columns_ - 1) : columns;
  erasureColumns.store(columns == 0 ? 0 : std::min(columns + 2, std::max(room, columns)));
}

Screen::Screen(Output& out, bool outOnTerminal, Output& err)
    : out_(out), err_(err), outOnTerminal_(outOnTerminal) {
  out_.share(this);
  err_.share(this);
}

Screen::~Screen() {
  takeAway();
  out_.share(nullptr);
  err_.share(nullptr);
}

void Screen::takeAway() {
  MutexLock lock(mu_);
  if (drawn_ > 0) {
    (void)err_.put(erasure());
  }
  setDrawn(0);
  status_.clear();  // a write that comes before the Outputs are given back draws nothing
}

std::string Screen::fitted(std::string_view status, int columns) {
  std::string text(status.substr(0, static_cast<std::size_t>(std::max(columns - 1, 0))));
  for (char& c : text) {
    if (c < 0x20 || c > 0x7e) {
      c = '?';
    }
  }
  return text;
}

std::string Screen::erasure() const {
  if (drawn_ == 0) {
    return {};
  }
  std::string text = "\r";
  text.append(drawn_, ' ');
  text += '\r';
  return text;
}

void Screen::show(std::string_view status, int columns) {
  MutexLock lock(mu_);
  columns_ = columns;
  std::string text = fitted(status, columns);
  if (text == status_) {
    return;
  }
  status_ = std::move(text);
  if (!atLineStart_) {
    return;  // drawn once the line has been ended
  }
  // Taken away and drawn anew in one write, so the terminal never shows the row half done.
  (void)err_.put(erasure() + status_);
  setDrawn(status_.size());
}

Result Screen::write(Output& output, std::string_view bytes) {
  MutexLock lock(mu_);
  if ((&output == &out_ && !outOnTerminal_) || bytes.empty()) {
    return output.put(bytes);
  }
  if (drawn_ > 0) {
    (void)err_.put(erasure());
    setDrawn(0);
  }
  Result written = output.put(bytes);
  atLineStart_ = bytes.back() == '\n';
  if (atLineStart_ && !status_.empty()) {
    (void)err_.put(status_);
    setDrawn(status_.size());
  }
  return written;
}

}  // namespace zel
