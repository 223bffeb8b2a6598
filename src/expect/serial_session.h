// SerialSession: the expect session over the board's serial port, and the port under it.
//
// serialSpawn opens the port at kConsoleBaud (8N1, DTR and RTS raised, no flow control: the
// serial facility's defaults) and makes an expect session over it: the port is the session's `in`
// and `out`, its wait function returns once the session has been closed, its close function says
// so, and its liveness check is always true. The caller owns the SerialSession that holds both.
//
// Order of calls: any number of calls on expecter(), then close(), which ends the session and
// its tasks and closes the port, after which the port can be opened again (the interactive
// console does so). The destructor calls close() when nobody did; a move hands everything on and
// leaves nothing open behind.
//
// Thread-safety: one thread uses a SerialSession (the driver's); the session's own tasks share
// only the port, whose read and write may overlap.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "expect/expect.h"
#include "platform/serial.h"

namespace zel::expect {

// The speed of the board's console: the expect session's and the interactive console's.
inline constexpr int kConsoleBaud = 115200;

class SerialSession {
 public:
  SerialSession(SerialSession&& other) noexcept = default;
  SerialSession& operator=(SerialSession&& other) noexcept;
  SerialSession(const SerialSession&) = delete;
  SerialSession& operator=(const SerialSession&) = delete;
  ~SerialSession() { close(); }

  // The session as the flashing dialogue holds it. Only while isOpen().
  Expecter& expecter() { return *session_; }
  // The same session with the engine's own calls: its settings and its pending output.
  Session& session() { return *session_; }
  // The port under the session: a write here reaches the board beside the session's sends, and
  // a close ends the session's reader, as close() does in its turn.
  platform::SerialPort& port() { return *port_; }
  // The session's error queue (Spawned::errors); it may outlive the SerialSession.
  std::shared_ptr<ErrorQueue> errors() const { return errors_; }
  // False once close() has run, and after a move from this SerialSession.
  bool isOpen() const { return session_ != nullptr; }

  // Ends the session, closes the port and waits for the session's tasks. Safe to call again.
  void close();

 private:
  friend std::expected<SerialSession, Error> serialSpawn(platform::SerialPorts&, const std::string&,
                                                         std::chrono::nanoseconds,
                                                         const std::vector<Option>&);
  SerialSession(std::unique_ptr<platform::SerialPort> port, Spawned spawned);

  std::unique_ptr<platform::SerialPort> port_;  // the session's two streams
  std::shared_ptr<ErrorQueue> errors_;
  std::unique_ptr<Session> session_;
};

// Opens `port` and makes the session; the failure of the open ("Serial port busy", "Serial port
// not found", "Invalid serial port" or the system's text) is passed on unchanged, and then no
// port stays open.
[[nodiscard]] std::expected<SerialSession, Error> serialSpawn(platform::SerialPorts& ports,
                                                              const std::string& port,
                                                              std::chrono::nanoseconds timeout,
                                                              const std::vector<Option>& opts);

}  // namespace zel::expect
