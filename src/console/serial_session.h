// The expect session over the board's serial port (serialSpawn), and the port under it.
//
// serialSpawn opens the port at 115200 bit/s (8N1, DTR and RTS raised, no flow control: the
// serial facility's defaults) and makes an expect session over it: the port is the session's In
// and Out, its Wait returns once resCh has been closed, its Close closes resCh, and its liveness
// check is always true. The session and the port are returned together in a SerialSession, which
// the caller owns.
//
// Order at the end, so that no thread hangs:
//   1. Close the session (session->Close()): resCh closes, Wait returns, the writer task ends.
//      The port stays open; the reader task goes on storing what arrives.
//   2. Close the port (port->close()): the reader's pending read fails and the reader ends; only
//      then does the error queue receive its one value, the one for no error.
//   3. Destroy the session: its tasks have ended, so this returns at once.
// SerialSession::close() does the three in this order, and the destructor calls it; a caller
// that reopens the port (the interactive console) calls close() first.
//
// Thread-safety: one thread uses a SerialSession (the driver's); the session's own tasks share
// only the port, whose read and write may overlap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "expect/expect.h"
#include "platform/serial.h"

namespace zel::console {

// resCh: a queue of errors without buffering into which nothing is ever put; closing it is the
// signal that the session is over, and a receive then ends at once with no error.
class ResultChannel {
 public:
  void close();
  Result receive();

 private:
  std::mutex mu_;  // guards closed_
  std::condition_variable cv_;
  bool closed_ = false;
};

struct SerialSession {
  SerialSession() = default;
  SerialSession(SerialSession&& other) noexcept = default;
  SerialSession& operator=(SerialSession&& other) noexcept;
  ~SerialSession() { close(); }

  // Closes the session, then the port, then destroys the session (the order above). Safe to
  // call again, and on an empty SerialSession.
  void close();

  // Declared in the order they must outlive each other: the streams and functions the session
  // uses come first, so they are destroyed after it.
  std::shared_ptr<ResultChannel> resCh;
  std::unique_ptr<platform::SerialPort> port;
  std::unique_ptr<expect::GenOptions> opt;
  std::shared_ptr<expect::ErrorQueue> errors;  // SpawnGeneric's error queue
  std::unique_ptr<expect::GExpect> session;    // the driver holds it as an Expecter
};

// Opens `port` and makes the session; the failure of the open ("Serial port busy", "Serial port
// not found", "Invalid serial port" or the system's text) is passed on unchanged, and then no
// port stays open.
[[nodiscard]] std::expected<SerialSession, Error> serialSpawn(
    platform::SerialPorts& ports, const std::string& port, std::chrono::nanoseconds timeout,
    const std::vector<expect::Option>& opts);

}  // namespace zel::console
