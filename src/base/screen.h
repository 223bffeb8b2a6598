// Screen: the user's terminal as standard output and standard error share it, with one status
// line drawn through standard error on the cursor's row.
//
// While a Screen lives, both Outputs it was made with write through its one lock. Before bytes
// that show on the terminal it takes the status line away; after them it draws the status line
// again, once the cursor is back at the start of a line (after a prompt without its line end the
// status stays away until a line is ended). So the terminal's transcript never holds a part of a
// status line, and no line of the update is overwritten by one.
//
// The status line is taken away with a carriage return, as many blanks as it took and another
// carriage return. The line-erase sequence ESC [ K would need a terminal that reads escape
// sequences, which a Windows console does only for a program that has switched it on; blanks work
// on every terminal. A status is cut to one column less than the terminal's width and kept to
// printable ASCII, so it never fills the last column or wraps onto a second row, where a carriage
// return could not reach it.
//
// Thread-safe: show() and the two Outputs' writes may come from any thread. Make a Screen only
// when standard error is a terminal and the cursor is at the start of a line, and at most one per
// Output at a time. The Outputs must outlive it; destroying it takes the status line away and
// gives the Outputs back their own locks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "base/output.h"

namespace zel {

class Screen {
 public:
  // `outOnTerminal`: standard output shows on the same terminal, rather than going to a file or
  // a pipe. Its writes take the lock either way; only those that show take the status away.
  Screen(Output& out, bool outOnTerminal, Output& err);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Shows `status`, fitted to a terminal `columns` wide, in place of the status line; an empty
  // status takes it away.
  void show(std::string_view status, int columns);

  // `status` as the status line shows it on a terminal `columns` wide: every byte outside
  // printable ASCII as "?", cut to columns - 1.
  static std::string fitted(std::string_view status, int columns);

 private:
  friend class Output;

  // Output::write while shared, called with that Output's own lock held.
  [[nodiscard]] Result write(Output& output, std::string_view bytes) REQUIRES(output.mu_);
  // Takes the status line away for good.
  void takeAway();
  // The text that takes the drawn status line away; empty when none is drawn.
  std::string erasure() const REQUIRES(mu_);
  // Sets drawn_, and what statusLineErasure() says.
  void setDrawn(std::size_t columns) REQUIRES(mu_);

  // Constant after construction.
  Output& out_;
  Output& err_;
  const bool outOnTerminal_;

  // Guards the state below, and every write to the two streams while they are shared.
  Mutex mu_;
  std::string status_ GUARDED_BY(mu_);  // the status line's text, fitted
  // The columns the status line takes on the terminal now; 0: not drawn.
  std::size_t drawn_ GUARDED_BY(mu_) = 0;
  // The terminal's width at the last show().
  int columns_ GUARDED_BY(mu_) = 0;
  // The cursor, the status line aside, is at the start of a line.
  bool atLineStart_ GUARDED_BY(mu_) = true;
};

// How many blanks, between two carriage returns, take away the status line a Screen has drawn
// now, with the "^C" a terminal echoes behind it; 0 when none is drawn. For an interruption's
// handler, which writes its line on the status line's row: lock-free, safe from a signal
// handler and any thread.
[[nodiscard]] std::size_t statusLineErasure();

}  // namespace zel
