// Output: a text stream shared by threads, written a whole piece at a time.
//
// The driver's progress lines, the file server's "N bytes sent" lines from transfer threads and
// the console's output all go through one of these, so no line is ever cut by another. Each
// write is flushed at once: the user watches an update as it happens.
//
// While a Screen (base/screen.h) shares an Output, its writes go through the screen's one lock,
// which standard output and error share, so that they never cut the status line drawn there.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/io.h"
#include "base/mutex.h"

namespace zel {

class Screen;

class Output final : public Writer {
 public:
  explicit Output(std::ostream& stream) : stream_(stream) {}

  // Writes `bytes` whole and flushes; fails when the stream has gone bad.
  [[nodiscard]] Result write(std::string_view bytes) override;

  // Writes `text` and a line feed as one piece; errors of the stream are ignored, as for any
  // console print.
  void line(std::string_view text);

  // Hands every later write also to `copy` (null: to nothing), as it is written: the run's
  // transcript (driver/transcript.h) keeps what the user saw. `copy` must not block and must
  // stay alive until it is replaced.
  void copyTo(Writer* copy);

  template <typename... Args>
  void print(fmt::format_string<Args...> format, Args&&... args) {
    (void)write(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  friend class Screen;

  // Lets `screen` (null: none) order this Output's writes.
  void share(Screen* screen);

  // Writes to the stream; called with mu_ held, or by the sharing screen under its own lock
  // (which of the two orders the stream's writes changes at run time, so the analysis cannot
  // check it).
  [[nodiscard]] Result put(std::string_view bytes);

  std::ostream& stream_;  // written through put() only

  Mutex mu_;
  // Set and cleared by the Screen that shares this Output.
  Screen* screen_ GUARDED_BY(mu_) = nullptr;
  Writer* copy_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace zel
