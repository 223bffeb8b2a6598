// The system-on-chip's serial console line (its UART), as the software on the chip sees it.
//
// The host's bytes come in through receive() from any thread and queue up until the software
// reads them, as a UART's receive buffer does. The software writes with put(), which turns "\n"
// into CR LF the way U-Boot's and Linux's console output does, sends each character after the
// per-character delay when one is set, and hands the bytes to the sink (the microcontroller's
// relay). All waits of the software go through this line, so interrupt() (the reset button, or
// the board being torn down) ends any of them at once.
//
// Thread-safety: receive(), interrupt(), setCharDelay(), received() from any thread; the rest
// from the system-on-chip's thread only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zel::sim {

class ConsoleLine {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = std::function<void(std::string_view)>;

  explicit ConsoleLine(Sink sink) : sink_(std::move(sink)) {}

  // Host side.
  void receive(std::string_view bytes);
  // Everything the host ever sent, in order.
  std::string received() const;

  // Ends every wait on the line until clearInterrupt(); `why` tells the software what happened.
  enum class Interrupt { none, reset, powerOff };
  void interrupt(Interrupt why);
  Interrupt interruption() const;
  bool interrupted() const { return interruption() != Interrupt::none; }
  // Starts afresh after a reset: the interruption is forgotten and the unread input dropped.
  void restart();

  void setCharDelay(std::chrono::nanoseconds delay);
  // Noise bytes to send before every `everyLines`-th line (0: never).
  void setNoise(std::string noise, int everyLines);
  void putNoise();

  // System-on-chip side. put() sends `text` with "\n" as CR LF.
  void put(std::string_view text);
  // The next received byte, waiting until `deadline`; nothing on time-out or interruption.
  std::optional<char> get(Clock::time_point deadline);
  std::optional<char> get() { return get(Clock::time_point::max()); }
  std::optional<char> tryGet() { return get(Clock::now()); }
  bool pending() const;
  // Waits `d`; false when interrupted.
  bool sleep(std::chrono::nanoseconds d);

 private:
  void send(std::string_view bytes);

  Sink sink_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<char> input_;
  std::string received_;
  Interrupt interrupt_ = Interrupt::none;
  std::chrono::nanoseconds charDelay_{0};
  std::string noise_;
  int noiseEvery_ = 0;
  int linesSent_ = 0;
};

}  // namespace zel::sim
