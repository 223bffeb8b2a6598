// An in-memory byte pipe for the engine's tests: one end writes, the other reads. A read blocks
// until bytes are there and returns what is there (up to the buffer's size); close() ends a pending
// read with end-of-file once the bytes written before it have been read, and makes later writes
// fail. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "base/io.h"

namespace zel::expect::test {

class Pipe final : public Reader, public WriteCloser {
 public:
  std::expected<std::size_t, Error> read(std::span<char> buffer) override;
  Result write(std::string_view bytes) override;
  Result close() override;

  // Makes every later write fail with "pipe: write refused" (a device that is gone).
  void refuseWrites();
  // How many read calls have been entered so far. The session's reader calls read again only
  // after it has stored (and signalled) the bytes of the call before.
  std::size_t readCalls();
  // Blocks until everything written has been read and the reader is waiting in read again: the
  // session's reader stores (and signals) a chunk before it calls read again.
  void waitUntilTaken();
  // Blocks until everything ever written contains `text`; true when it does within `limit`.
  bool waitForWritten(std::string_view text,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Everything ever written.
  std::string written();

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::string data_;  // bytes written, from pos_ on not yet read
  std::size_t pos_ = 0;
  std::string written_;
  std::size_t readCalls_ = 0;
  std::size_t returns_ = 0;  // reads that returned bytes
  bool closed_ = false;
  bool refuse_ = false;
};

}  // namespace zel::expect::test
