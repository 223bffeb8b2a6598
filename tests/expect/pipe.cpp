/*
 * Moves bytes between threads under one mutex, with a single condition variable for every kind of
 * waiter; each wake-up therefore goes to all of them, and each rechecks its own condition. Reads
 * advance pos_ through data_, while written_ keeps the full history for the tests.
 */
#include "expect/pipe.h"

#include <algorithm>

namespace zel::expect::test {

std::expected<std::size_t, Error> Pipe::read(std::span<char> buffer) {
  std::unique_lock lock(mu_);
  ++readCalls_;
  // Entering read is itself an event, since waitUntilTaken() may be waiting for it.
  cv_.notify_all();
  cv_.wait(lock, [&] { return pos_ < data_.size() || closed_; });
  if (pos_ == data_.size()) {
    return std::unexpected(Error::endOfFile());
  }
  const std::size_t n = std::min(buffer.size(), data_.size() - pos_);
  std::copy_n(data_.data() + pos_, n, buffer.data());
  pos_ += n;
  if (pos_ == data_.size()) {
    data_.clear();
    pos_ = 0;
  } else if (pos_ > data_.size() / 2) {
    data_.erase(0, pos_);  // a far end far ahead of its reader: keep the copy amortised
    pos_ = 0;
  }
  ++returns_;
  cv_.notify_all();
  return n;
}

Result Pipe::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (closed_) {
    return fail("pipe: closed");
  }
  if (refuse_) {
    return fail("pipe: write refused");
  }
  data_.append(bytes);
  written_.append(bytes);
  cv_.notify_all();
  return {};
}

Result Pipe::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
  return {};
}

void Pipe::refuseWrites() {
  std::lock_guard lock(mu_);
  refuse_ = true;
}

std::size_t Pipe::readCalls() {
  std::lock_guard lock(mu_);
  return readCalls_;
}

void Pipe::waitUntilTaken() {
  std::unique_lock lock(mu_);
  // An empty buffer is not enough, as the reader may still be storing its last chunk. After one
  // finished read both counters are 1; the next call makes it 2 against 1.
  cv_.wait(lock, [&] { return pos_ == data_.size() && readCalls_ > returns_; });
}

bool Pipe::waitForWritten(std::string_view text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return written_.find(text) != std::string::npos; });
}

std::string Pipe::written() {
  std::lock_guard lock(mu_);
  return written_;
}

}  // namespace zel::expect::test
