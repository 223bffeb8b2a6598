#include "qemu_board/board_ports.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/posix/fd.h"
#include "platform/posix/serial_fd.h"

namespace zel::qemu_board {
namespace {

using namespace std::chrono_literals;

constexpr auto kBootloaderComesUp = 600ms;
// A bootloader that nobody talks to starts the old sketch again after this.
constexpr auto kBootloaderIdle = 10s;

// The port of a 1200-baud open: it carries nothing; dropping DTR and closing it is the touch.
class TouchPort final : public platform::SerialPort {
 public:
  explicit TouchPort(BoardPorts& ports) : ports_(ports) {}
  std::expected<std::size_t, Error> read(std::span<char>) override {
    return std::unexpected(Error::plain("nothing to read at 1200 baud"));
  }
  Result write(std::string_view) override { return {}; }
  Result setDtr(bool level) override {
    dtrDropped_ = !level;
    return {};
  }
  Result close() override {
    if (dtrDropped_ && !closed_) {
      ports_.touched();
    }
    closed_ = true;
    return {};
  }

 private:
  BoardPorts& ports_;
  bool dtrDropped_ = false;
  bool closed_ = false;
};

// The console's pseudo-terminal as a serial line: raw, at any speed (a pseudo-terminal has none
// of its own, and libserialport lists and opens only the system's serial devices).
class PtyPort final : public platform::SerialPort {
 public:
  static std::expected<std::unique_ptr<platform::SerialPort>, Error> open(const std::string& name) {
    platform::UniqueFd fd(::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios mode{};
    if (fd.get() < 0 || ::tcgetattr(fd.get(), &mode) != 0) {
      return std::unexpected(Error::plain(name + ": " + std::strerror(errno)));
    }
    ::cfmakeraw(&mode);
    if (::tcsetattr(fd.get(), TCSANOW, &mode) != 0) {
      return std::unexpected(Error::plain(name + ": " + std::strerror(errno)));
    }
    auto line = platform::SerialFd::make(fd.get());
    if (!line) {
      return std::unexpected(line.error());
    }
    return std::unique_ptr<platform::SerialPort>(new PtyPort(std::move(fd), std::move(*line)));
  }
  ~PtyPort() override { (void)close(); }

  std::expected<std::size_t, Error> read(std::span<char> buffer) override {
    return line_->read(buffer);
  }
  std::expected<std::size_t, Error> readFor(std::span<char> buffer,
                                            std::chrono::milliseconds timeout) override {
    return line_->read(buffer, timeout);
  }
  Result write(std::string_view bytes) override { return line_->write(bytes); }
  Result setDtr(bool) override { return {}; }
  Result close() override {
    line_->close();
    return {};
  }

 private:
  PtyPort(platform::UniqueFd fd, std::unique_ptr<platform::SerialFd> line)
      : fd_(std::move(fd)), line_(std::move(line)) {}

  platform::UniqueFd fd_;  // closed after the line
  std::unique_ptr<platform::SerialFd> line_;
};

}  // namespace

BoardPorts::BoardPorts(std::string console) : console_(std::move(console)) {}

BoardPorts::~BoardPorts() {
  starter_ = {};
  bootloader_.reset();
}

std::expected<std::vector<platform::PortInfo>, Error> BoardPorts::detailedList() {
  MutexLock lock(mu_);
  std::vector<platform::PortInfo> ports;
  if (consoleListed_) {
    ports.push_back({console_, true, "7f5a", "8c21", "QEMU0001"});
  }
  if (!bootloaderPort_.empty()) {
    ports.push_back({bootloaderPort_, true, "7f5a", "0c21", ""});
  }
  return ports;
}

std::expected<std::vector<std::string>, Error> BoardPorts::list() {
  auto ports = detailedList();
  std::vector<std::string> names;
  for (const auto& p : *ports) {
    names.push_back(p.name);
  }
  return names;
}

std::expected<std::unique_ptr<platform::SerialPort>, Error> BoardPorts::open(
    const std::string& name, int baud) {
  {
    MutexLock lock(mu_);
    if (name != console_ || !consoleListed_) {
      return std::unexpected(Error::plain("Serial port not found"));
    }
  }
  if (baud == 1200) {
    return std::make_unique<TouchPort>(*this);
  }
  return PtyPort::open(name);
}

void BoardPorts::touched() {
  {
    MutexLock lock(mu_);
    if (!consoleListed_) {
      return;
    }
    consoleListed_ = false;
  }
  starter_ = JThread([this](StopToken stop) {
    const auto until = std::chrono::steady_clock::now() + kBootloaderComesUp;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    if (stop.stop_requested()) {
      return;
    }
    auto started =
        sim::Avr109Bootloader::start(std::vector<std::uint8_t>(32 * 1024, 0xff), kBootloaderIdle,
                                     [this](bool programmed) { bootloaderLeft(programmed); });
    MutexLock lock(mu_);
    if (!started) {
      failure_ = started.error().text();
      consoleListed_ = true;
      return;
    }
    bootloader_ = std::move(*started);
    bootloaderPort_ = bootloader_->portName();
  });
}

void BoardPorts::bootloaderLeft(bool programmed) {
  MutexLock lock(mu_);
  programmed_ = programmed_ || programmed;
  bootloaderPort_.clear();
  consoleListed_ = true;
}

bool BoardPorts::programmed() const {
  MutexLock lock(mu_);
  return programmed_;
}

std::string BoardPorts::failure() const {
  MutexLock lock(mu_);
  return failure_;
}

}  // namespace zel::qemu_board
