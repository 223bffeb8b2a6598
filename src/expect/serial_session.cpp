#include "expect/serial_session.h"

#include <condition_variable>
#include <utility>

#include "base/mutex.h"

namespace zel::expect {
namespace {

// resCh: a queue of errors without buffering into which nothing is ever put; closing it is the
// signal that the session is over, and a receive then ends at once with no error.
class ResultChannel {
 public:
  void close() {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  Result receive() {
    MutexLock lock(mu_);
    cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return closed_; });
    return {};
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace

SerialSession::SerialSession(std::unique_ptr<platform::SerialPort> port, Spawned spawned)
    : port_(std::move(port)),
      errors_(std::move(spawned.errors)),
      session_(std::move(spawned.session)) {}

SerialSession& SerialSession::operator=(SerialSession&& other) noexcept {
  if (this != &other) {
    close();
    port_ = std::move(other.port_);
    errors_ = std::move(other.errors_);
    session_ = std::move(other.session_);
  }
  return *this;
}

void SerialSession::close() {
  // In this order, so that no thread hangs:
  //   1. close the session: resCh closes, the wait function returns, the writer task ends. The
  //      port stays open; the reader task goes on storing what arrives;
  //   2. close the port: the reader's pending read fails and the reader ends; only then does the
  //      error queue receive its one value, the one for no error;
  //   3. destroy the session: its tasks have ended, so this returns at once. The port goes last:
  //      the session reads and writes it until then.
  if (session_) {
    (void)session_->close();
  }
  if (port_) {
    (void)port_->close();
  }
  session_.reset();
  port_.reset();
}

std::expected<SerialSession, Error> serialSpawn(platform::SerialPorts& ports,
                                                const std::string& port,
                                                std::chrono::nanoseconds timeout,
                                                const std::vector<Option>& opts) {
  auto opened = ports.open(port, kConsoleBaud);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  std::unique_ptr<platform::SerialPort> serial = std::move(*opened);

  // The session keeps its own copy of the options; the functions keep the channel.
  auto resCh = std::make_shared<ResultChannel>();
  SpawnOptions opt;
  opt.in = serial.get();
  opt.out = serial.get();
  opt.wait = [resCh] { return resCh->receive(); };
  opt.close = [resCh] {
    resCh->close();
    return Result{};
  };
  opt.check = [] { return true; };

  auto spawned = spawn(&opt, timeout, opts);
  if (!spawned) {
    (void)serial->close();
    return std::unexpected(spawned.error());
  }
  return SerialSession(std::move(serial), std::move(*spawned));
}

}  // namespace zel::expect
