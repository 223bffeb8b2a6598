// Capture: an Output whose text is kept, for a test to read and to wait for.
//
// Thread-safe: written from any thread, also while a Screen (base/screen.h) shares the Output
// and writes to its stream under the screen's own lock; read and waited for from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "base/jthread.h"
#include "base/mutex.h"
#include "base/output.h"

namespace zel::test {

class Capture {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  Capture() = default;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  Output& output() { return output_; }

  // What was written so far.
  std::string text() const { return buffer_.text(); }
  // Its lines, each without its line feed; a last line without one counts too.
  std::vector<std::string> lines() const;

  // Waits until the text holds `part`; false when `deadline` passes or `stop` is asked first.
  bool waitFor(std::string_view part, Deadline deadline, zel::StopToken stop = {}) const;
  // Waits until `line` has been written as a whole line; false likewise.
  bool waitForLine(std::string_view line, Deadline deadline, zel::StopToken stop = {}) const;

 private:
  class Buffer final : public std::streambuf {
   public:
    std::string text() const;
    bool waitUntil(const std::function<bool(const std::string&)>& holds, Deadline deadline,
                   zel::StopToken stop) const;

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    mutable Mutex mu_;
    mutable zel::ConditionVariableAny written_;
    std::string text_ GUARDED_BY(mu_);
  };

  Buffer buffer_;
  std::ostream stream_{&buffer_};
  Output output_{stream_};
};

}  // namespace zel::test
