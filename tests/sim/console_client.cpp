/*
 * Drains a serial port on its own thread into one growing transcript, in which the test's thread
 * looks for expected text. Both sides meet under mu_: a read appends and wakes the waiter, and a
 * failed read sets ended_ so that a wait gives up before its time-out. Closing the port makes that
 * read fail, so close() does it before joining.
 */
#include "sim/console_client.h"

#include <array>

namespace zel::sim {

ConsoleClient::ConsoleClient(std::unique_ptr<platform::SerialPort> port)
    : port_(std::move(port)), reader_([this] {
        std::array<char, 4096> buffer;
        for (;;) {
          auto n = port_->read(buffer);
          // Taken only after read() returns, so a quiet port does not block transcript() or
          // waitFor().
          std::lock_guard lock(mu_);
          if (!n) {
            ended_ = true;
            cv_.notify_all();
            return;
          }
          transcript_.append(buffer.data(), *n);
          cv_.notify_all();
        }
      }) {}

void ConsoleClient::send(std::string_view text) {
  (void)port_->write(text);
}

bool ConsoleClient::waitFor(std::string_view text, std::chrono::milliseconds within) {
  std::unique_lock lock(mu_);
  std::size_t found = std::string::npos;
  cv_.wait_for(lock, within, [&] {
    found = transcript_.find(text, mark_);
    return found != std::string::npos || ended_;
  });
  if (found == std::string::npos) {
    found = transcript_.find(text, mark_);
  }
  if (found == std::string::npos) {
    return false;
  }
  // Later waits search behind this match, so waiting twice for one prompt needs two prompts.
  mark_ = found + text.size();
  return true;
}

std::string ConsoleClient::transcript() const {
  std::lock_guard lock(mu_);
  return transcript_;
}

std::string ConsoleClient::sinceMark() const {
  std::lock_guard lock(mu_);
  return transcript_.substr(mark_);
}

void ConsoleClient::close() {
  if (port_) {
    (void)port_->close();
  }
  if (reader_.joinable()) {
    reader_.join();
  }
}

}  // namespace zel::sim
