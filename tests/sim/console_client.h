// A test's end of a serial port: a thread that reads everything the port says into a transcript,
// and waits for a text to show up in it.
//
// The reading thread ends when the port's read fails (close the port to end it); close() does
// that and joins. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/jthread.h"
#include "platform/serial.h"

namespace zel::sim {

class ConsoleClient {
 public:
  explicit ConsoleClient(std::unique_ptr<platform::SerialPort> port);
  ~ConsoleClient() { close(); }

  void send(std::string_view text);
  // Waits until `text` appears after the mark; true when it did. The mark moves past it.
  bool waitFor(std::string_view text, std::chrono::milliseconds within = std::chrono::seconds(5));
  // Everything read so far.
  std::string transcript() const;
  // Everything read since the last wait that succeeded.
  std::string sinceMark() const;
  void close();
  platform::SerialPort& port() { return *port_; }

 private:
  std::unique_ptr<platform::SerialPort> port_;
  mutable std::mutex mu_;  // guards transcript_, mark_, ended_
  std::condition_variable cv_;
  std::string transcript_;
  std::size_t mark_ = 0;
  bool ended_ = false;
  zel::JThread reader_;  // last
};

}  // namespace zel::sim
