// InputBuffer: the standard input that a terminal's readLine() and readInput() share, so that a
// prompt's answer and the console's keys come from one stream in order. Each system's terminal
// brings the read itself (a descriptor; a console, pipe or file handle).
//
// Internal to platform/. Header-only, so that it goes wherever the terminals go.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"

namespace zel::platform {

class InputBuffer {
 public:
  // Reads the input once and returns the bytes that came; empty at its end. A terminal's end of
  // input (Ctrl-D, Ctrl-Z) holds for that read only: the user may type on after it. Called only
  // under the buffer's lock, so one read at a time and never while another call takes bytes.
  using Fill = std::function<std::expected<std::string, Error>()>;

  explicit InputBuffer(Fill fill) : fill_(std::move(fill)) {}

  // The next line without its line end (a CR before the LF dropped too); at the end of input a
  // last line without a line end, then endOfFile.
  std::expected<std::string, Error> readLine() {
    MutexLock lock(mu_);
    std::size_t scanned = 0;
    for (;;) {
      auto end = pending_.find('\n', scanned);
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') {
          line.pop_back();
        }
        return line;
      }
      scanned = pending_.size();
      auto got = fill_();
      if (!got) {
        return fail(got.error());
      }
      if (got->empty()) {  // end of input: a last line without its line end, or the end itself
        if (pending_.empty()) {
          return fail(Error::endOfFile());
        }
        return std::exchange(pending_, {});
      }
      pending_.append(*got);
    }
  }

  // What is there, up to buffer.size(), after reading the input once if nothing is; endOfFile
  // at its end.
  std::expected<std::size_t, Error> readInput(std::span<char> buffer) {
    MutexLock lock(mu_);
    if (pending_.empty()) {
      auto got = fill_();
      if (!got) {
        return fail(got.error());
      }
      if (got->empty()) {
        return fail(Error::endOfFile());
      }
      pending_ = std::move(*got);
    }
    std::size_t n = std::min(buffer.size(), pending_.size());
    std::memcpy(buffer.data(), pending_.data(), n);
    pending_.erase(0, n);
    return n;
  }

 private:
  Mutex mu_;
  const Fill fill_ GUARDED_BY(mu_);  // called with mu_ held only
  std::string pending_ GUARDED_BY(mu_);
};

}  // namespace zel::platform
