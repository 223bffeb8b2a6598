// The AVR109 bootloader of the simulated board, answering on the master side of a pseudo-terminal.
//
// The programmer talks to the slave side, whose path is the port name. Commands are single bytes,
// some followed by operands; each gets its answer before the next is read. Flash is addressed in
// 16-bit words ('A' takes a word address for flash), EEPROM in bytes; block commands move the
// address on by what they transferred.
#include "sim/avr109.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "base/jthread.h"

namespace zel::sim {

namespace {

using Clock = std::chrono::steady_clock;

// What the bootloader tells the programmer about itself.
constexpr std::string_view kIdentifier = "CATERIN";  // seven characters, as the protocol has it
constexpr std::string_view kSoftwareVersion = "10";
constexpr char kProgrammerType = 'S';       // serial
constexpr std::uint8_t kDeviceCode = 0x44;  // ATmega32U4
constexpr std::size_t kBlockSize = 128;
// The ATmega32U4's signature, sent last byte first as AVR109 bootloaders do.
constexpr std::array<std::uint8_t, 3> kSignatureSent = {0x87, 0x95, 0x1e};
constexpr std::size_t kEepromSize = 1024;
constexpr char kOk = '\r';
constexpr char kUnknown = '?';

Error systemError(std::string_view what) {
  return Error::plain(std::string(what) + ": " + std::strerror(errno));
}

// Keeps `fd` from the programs the tests start (avrdude among them).
bool closeOnExec(int fd) {
  return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// A file descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  int fd_ = -1;
};

class PtyBootloader final : public Avr109Bootloader {
 public:
  PtyBootloader(Fd master, Fd slave, std::string name, Fd wakeRead, Fd wakeWrite,
                std::vector<std::uint8_t> flash, std::chrono::milliseconds idle,
                LeaveHandler onLeave, BlockHandler onFlashBlock)
      : master_(std::move(master)),
        slave_(std::move(slave)),
        name_(std::move(name)),
        wakeRead_(std::move(wakeRead)),
        wakeWrite_(std::move(wakeWrite)),
        idle_(idle),
        onLeave_(std::move(onLeave)),
        onFlashBlock_(std::move(onFlashBlock)),
        flash_(std::move(flash)),
        eeprom_(kEepromSize, 0xff),
        thread_([this](zel::StopToken stop) { serve(stop); }) {}

  ~PtyBootloader() override {
    thread_.request_stop();
    // Wakes the thread from its poll; the descriptors close after the join.
    const char wake = 0;
    (void)!::write(wakeWrite_.get(), &wake, 1);
  }

  const std::string& portName() const override { return name_; }

  void pull() override {
    thread_.request_stop();
    const char wake = 0;
    (void)!::write(wakeWrite_.get(), &wake, 1);
    if (thread_.joinable()) {
      thread_.join();
    }
    slave_ = Fd();
#ifdef TIOCSPTLCK
    // New opens fail from here (Linux's pseudo-terminal lock, as before unlockpt()).
    int lock = 1;
    (void)::ioctl(master_.get(), TIOCSPTLCK, &lock);
    pollfd held{master_.get(), POLLIN, 0};
    if (::poll(&held, 1, 0) >= 0 && (held.revents & POLLHUP) == 0) {
      master_ = Fd();  // a programmer holds the port: it hangs up under it
    }
#else
    master_ = Fd();  // without the lock, the name is given up with the hang-up
#endif
  }

  std::vector<std::uint8_t> flash() const override {
    std::lock_guard lock(mu_);
    return flash_;
  }

 private:
  // The next byte from the programmer; none once `idle_` has passed without one, or when the
  // bootloader is being destroyed.
  std::optional<std::uint8_t> next(const zel::StopToken& stop) {
    const auto deadline = Clock::now() + idle_;
    while (!stop.stop_requested()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        return std::nullopt;
      }
      std::array<pollfd, 2> fds{{{master_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}}};
      const int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()) + 1);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 || fds[1].revents != 0) {
        return std::nullopt;
      }
      if ((fds[0].revents & POLLIN) != 0) {
        std::uint8_t byte = 0;
        const ssize_t got = ::read(master_.get(), &byte, 1);
        if (got == 1) {
          return byte;
        }
        if (got < 0 && errno != EINTR && errno != EAGAIN && errno != EIO) {
          return std::nullopt;
        }
      }
      if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
        // No one holds the slave side open right now (we do, so this is brief); do not spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return std::nullopt;
  }

  // Writes the answer; gives up when the programmer reads nothing for `idle_` or we are stopping,
  // so a full pseudo-terminal never holds the thread.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(master_.get(), bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && errno != EAGAIN) {
        return;
      }
      std::array<pollfd, 2> fds{{{master_.get(), POLLOUT, 0}, {wakeRead_.get(), POLLIN, 0}}};
      const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(idle_.count()) + 1);
      if (ready <= 0 && !(ready < 0 && errno == EINTR)) {
        return;
      }
      if (fds[1].revents != 0) {
        return;
      }
    }
  }
  void send(char c) { send(std::string_view(&c, 1)); }

  // Reads `count` operand bytes; false when the programmer went quiet or we are stopping.
  bool operands(const zel::StopToken& stop, std::span<std::uint8_t> into) {
    for (auto& b : into) {
      auto byte = next(stop);
      if (!byte) {
        return false;
      }
      b = *byte;
    }
    return true;
  }

  // The memory a block command names: 'F' flash (word addresses), 'E' EEPROM (byte addresses).
  std::vector<std::uint8_t>* memory(std::uint8_t type) {
    if (type == 'F') {
      return &flash_;
    }
    if (type == 'E') {
      return &eeprom_;
    }
    return nullptr;
  }
  std::size_t byteAddress(std::uint8_t type) const { return type == 'F' ? address_ * 2 : address_; }
  void advance(std::uint8_t type, std::size_t bytes) {
    address_ += type == 'F' ? bytes / 2 : bytes;
  }

  // Handles one command; false when the bootloader leaves.
  bool command(const zel::StopToken& stop, std::uint8_t c) {
    switch (c) {
      case 0x1b:  // the programmer's synchronisation byte: no answer
        return true;
      case 'S':
        send(kIdentifier);
        return true;
      case 'V':
        send(kSoftwareVersion);
        return true;
      case 'v':  // no hardware version
        send(kUnknown);
        return true;
      case 'p':
        send(kProgrammerType);
        return true;
      case 'a':
        send('Y');
        return true;
      case 'b': {
        send('Y');
        send(static_cast<char>(kBlockSize >> 8));
        send(static_cast<char>(kBlockSize & 0xff));
        return true;
      }
      case 't':
        send(static_cast<char>(kDeviceCode));
        send('\0');
        return true;
      case 'T': {
        std::array<std::uint8_t, 1> code{};
        if (!operands(stop, code)) {
          return false;
        }
        send(code[0] == kDeviceCode ? kOk : kUnknown);
        return true;
      }
      case 'P':
      case 'L':
      case 'x':
      case 'y':
        send(kOk);
        return true;
      case 's':
        send(std::string_view(reinterpret_cast<const char*>(kSignatureSent.data()),
                              kSignatureSent.size()));
        return true;
      case 'A': {
        std::array<std::uint8_t, 2> a{};
        if (!operands(stop, a)) {
          return false;
        }
        address_ = static_cast<std::size_t>(a[0]) << 8 | a[1];
        send(kOk);
        return true;
      }
      case 'e': {
        std::lock_guard lock(mu_);
        std::ranges::fill(flash_, 0xff);
        send(kOk);
        return true;
      }
      case 'B':
        return blockWrite(stop);
      case 'g':
        return blockRead(stop);
      case 'E':
        send(kOk);
        return false;
      default:
        send(kUnknown);
        return true;
    }
  }

  bool blockWrite(const zel::StopToken& stop) {
    std::array<std::uint8_t, 3> head{};
    if (!operands(stop, head)) {
      return false;
    }
    const std::size_t size = static_cast<std::size_t>(head[0]) << 8 | head[1];
    std::vector<std::uint8_t> data(size);
    if (!operands(stop, data)) {
      return false;
    }
    {
      std::lock_guard lock(mu_);
      auto* mem = memory(head[2]);
      if (mem == nullptr) {
        send(kUnknown);
        return true;
      }
      const std::size_t at = byteAddress(head[2]);
      for (std::size_t i = 0; i < size && at + i < mem->size(); ++i) {
        (*mem)[at + i] = data[i];
      }
      if (head[2] == 'F') {
        programmed_ = true;
      }
    }
    advance(head[2], size);
    send(kOk);
    if (head[2] == 'F' && onFlashBlock_) {
      onFlashBlock_();
    }
    return true;
  }

  bool blockRead(const zel::StopToken& stop) {
    std::array<std::uint8_t, 3> head{};
    if (!operands(stop, head)) {
      return false;
    }
    const std::size_t size = static_cast<std::size_t>(head[0]) << 8 | head[1];
    std::string data(size, '\xff');
    {
      std::lock_guard lock(mu_);
      auto* mem = memory(head[2]);
      if (mem == nullptr) {
        send(kUnknown);
        return true;
      }
      const std::size_t at = byteAddress(head[2]);
      for (std::size_t i = 0; i < size && at + i < mem->size(); ++i) {
        data[i] = static_cast<char>((*mem)[at + i]);
      }
    }
    advance(head[2], size);
    send(data);
    return true;
  }

  void serve(const zel::StopToken& stop) {
    for (;;) {
      auto c = next(stop);
      if (!c || !command(stop, *c)) {
        break;
      }
    }
    if (!stop.stop_requested() && onLeave_) {
      onLeave_(programmed_);
    }
  }

  // Constant after construction.
  Fd master_;
  Fd slave_;  // held open so the master side never reads end-of-file between programmer runs
  std::string name_;
  Fd wakeRead_;
  Fd wakeWrite_;
  std::chrono::milliseconds idle_;
  LeaveHandler onLeave_;
  BlockHandler onFlashBlock_;

  // Protected by mu_ (the memories are read from other threads through flash()).
  mutable std::mutex mu_;
  std::vector<std::uint8_t> flash_;
  std::vector<std::uint8_t> eeprom_;

  // Touched by the bootloader's thread only.
  std::size_t address_ = 0;
  bool programmed_ = false;

  zel::JThread thread_;
};

}  // namespace

std::expected<std::unique_ptr<Avr109Bootloader>, Error> Avr109Bootloader::start(
    std::vector<std::uint8_t> flash, std::chrono::milliseconds idle, LeaveHandler onLeave,
    BlockHandler onFlashBlock) {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY));
  // Non-blocking, so that neither a read nor a write can hold the bootloader's thread.
  if (!master || !closeOnExec(master.get()) ||
      ::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK) != 0) {
    return fail(systemError("posix_openpt"));
  }
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    return fail(systemError("unlock pseudo-terminal"));
  }
  std::array<char, 128> path{};
  if (::ptsname_r(master.get(), path.data(), path.size()) != 0) {
    return fail(systemError("ptsname"));
  }
  Fd slave(::open(path.data(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) {
    return fail(systemError("open pseudo-terminal"));
  }
  // Raw bytes both ways: no echo, no line discipline, as a USB serial port.
  termios mode{};
  if (::tcgetattr(slave.get(), &mode) != 0) {
    return fail(systemError("tcgetattr"));
  }
  ::cfmakeraw(&mode);
  if (::tcsetattr(slave.get(), TCSANOW, &mode) != 0) {
    return fail(systemError("tcsetattr"));
  }
  std::array<int, 2> wake{};
  if (::pipe(wake.data()) != 0) {
    return fail(systemError("pipe"));
  }
  Fd wakeRead(wake[0]);
  Fd wakeWrite(wake[1]);
  if (!closeOnExec(wake[0]) || !closeOnExec(wake[1])) {
    return fail(systemError("pipe"));
  }
  return std::make_unique<PtyBootloader>(
      std::move(master), std::move(slave), std::string(path.data()), std::move(wakeRead),
      std::move(wakeWrite), std::move(flash), idle, std::move(onLeave), std::move(onFlashBlock));
}

}  // namespace zel::sim
