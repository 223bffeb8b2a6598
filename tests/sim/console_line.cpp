/*
 * Carries bytes both ways between the host and the simulated chip's software. Incoming bytes queue
 * under mu_ and wake get(); outgoing text goes through put() to send(), which calls the sink
 * without holding mu_. The waits in get() and sleep() also watch interrupt_, so a reset or
 * power-off ends them, and they keep failing until restart() clears a reset.
 */
#include "sim/console_line.h"

namespace zel::sim {

void ConsoleLine::receive(std::string_view bytes) {
  {
    std::lock_guard lock(mu_);
    input_.insert(input_.end(), bytes.begin(), bytes.end());
    received_.append(bytes);
  }
  cv_.notify_all();
}

std::string ConsoleLine::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void ConsoleLine::interrupt(Interrupt why) {
  {
    std::lock_guard lock(mu_);
    // Powering off wins over a reset.
    if (interrupt_ != Interrupt::powerOff) {
      interrupt_ = why;
    }
  }
  cv_.notify_all();
}

ConsoleLine::Interrupt ConsoleLine::interruption() const {
  std::lock_guard lock(mu_);
  return interrupt_;
}

// A power-off stays in force, so waits still fail after this call. received_ is kept, as it is the
// history of everything sent.
void ConsoleLine::restart() {
  std::lock_guard lock(mu_);
  if (interrupt_ == Interrupt::reset) {
    interrupt_ = Interrupt::none;
  }
  input_.clear();
  linesSent_ = 0;
}

void ConsoleLine::setCharDelay(std::chrono::nanoseconds delay) {
  std::lock_guard lock(mu_);
  charDelay_ = delay;
}

void ConsoleLine::setNoise(std::string noise, int everyLines) {
  std::lock_guard lock(mu_);
  noise_ = std::move(noise);
  noiseEvery_ = everyLines;
}

void ConsoleLine::putNoise() {
  std::string noise;
  {
    std::lock_guard lock(mu_);
    noise = noise_;
  }
  send(noise);
}

void ConsoleLine::put(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\n') {
      out += c;
      continue;
    }
    out += "\r\n";
    std::lock_guard lock(mu_);
    // With noiseEvery_ at 3, the noise follows the third, sixth and ninth line ends; at 0 the
    // first test fails and linesSent_ stands still.
    if (noiseEvery_ > 0 && ++linesSent_ % noiseEvery_ == 0) {
      out += noise_;
    }
  }
  send(out);
}

void ConsoleLine::send(std::string_view bytes) {
  if (bytes.empty()) {
    return;
  }
  std::chrono::nanoseconds delay;
  {
    std::lock_guard lock(mu_);
    delay = charDelay_;
  }
  if (delay == std::chrono::nanoseconds::zero()) {
    sink_(bytes);
    return;
  }
  for (char c : bytes) {
    if (!sleep(delay)) {
      return;  // a reset cuts the line short
    }
    sink_(std::string_view(&c, 1));
  }
}

std::optional<char> ConsoleLine::get(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return !input_.empty() || interrupt_ != Interrupt::none; };
  if (deadline == Clock::time_point::max()) {
    cv_.wait(lock, ready);
  } else {
    cv_.wait_until(lock, deadline, ready);
  }
  // An interruption wins over bytes still queued; they stay in input_ until restart() drops them.
  if (interrupt_ != Interrupt::none || input_.empty()) {
    return std::nullopt;
  }
  char c = input_.front();
  input_.pop_front();
  return c;
}

bool ConsoleLine::pending() const {
  std::lock_guard lock(mu_);
  return !input_.empty();
}

bool ConsoleLine::sleep(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [&] { return interrupt_ != Interrupt::none; });
  return interrupt_ == Interrupt::none;
}

}  // namespace zel::sim
