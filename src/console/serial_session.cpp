/*
 * Joins a serial port to an expect session and takes both down in a fixed order. The session's
 * Wait blocks on a ResultChannel until its Close marks that channel closed; both functions share
 * ownership of it, so it lives as long as either does.
 */
#include "console/serial_session.h"

namespace zel::console {

namespace {
constexpr int kConsoleBaud = 115200;
}  // namespace

void ResultChannel::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

Result ResultChannel::receive() {
  std::unique_lock lock(mu_);
  // The flag is tested before waiting, so a close that came earlier is not missed.
  cv_.wait(lock, [&] { return closed_; });
  return {};
}

// Closes the present session first: moving member by member would replace its port and options
// while it still used them.
SerialSession& SerialSession::operator=(SerialSession&& other) noexcept {
  if (this != &other) {
    close();
    resCh = std::move(other.resCh);
    port = std::move(other.port);
    opt = std::move(other.opt);
    errors = std::move(other.errors);
    session = std::move(other.session);
  }
  return *this;
}

void SerialSession::close() {
  if (session)
    (void)session->Close();
  if (port)
    (void)port->close();
  session.reset();
  port.reset();
  opt.reset();
}

std::expected<SerialSession, Error> serialSpawn(platform::SerialPorts& ports,
                                                const std::string& port,
                                                std::chrono::nanoseconds timeout,
                                                const std::vector<expect::Option>& opts) {
  auto opened = ports.open(port, kConsoleBaud);
  if (!opened)
    return std::unexpected(opened.error());

  SerialSession s;
  s.port = std::move(*opened);
  s.resCh = std::make_shared<ResultChannel>();
  // Held on the heap so that the address given to the session stays good when the SerialSession is
  // moved.
  s.opt = std::make_unique<expect::GenOptions>();
  s.opt->In = s.port.get();
  s.opt->Out = s.port.get();
  s.opt->Wait = [resCh = s.resCh] { return resCh->receive(); };
  s.opt->Close = [resCh = s.resCh] {
    resCh->close();
    return Result{};
  };
  s.opt->Check = [] { return true; };

  auto spawned = expect::SpawnGeneric(s.opt.get(), timeout, opts);
  if (!spawned) {
    (void)s.port->close();
    return std::unexpected(spawned.error());
  }
  s.session = std::move(spawned->session);
  s.errors = std::move(spawned->errors);
  return s;
}

}  // namespace zel::console
