// Small doubles of the platform for unit tests: a terminal with scripted input and captured
// output, an interface list, a fixed serial port list, a firewall's answer. The simulated board
// (tests/sim) is the richer SerialPorts double for whole updates.
#pragma once

#include <deque>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace zel::test {

// Standard input from a text given up front; standard output and error kept. Its window closes
// at exit when a test says so; waitForKey() returns at once and keeps what had been written by
// then.
class FakeTerminal final : public platform::Terminal {
 public:
  explicit FakeTerminal(std::string input = "") : input_(std::move(input)) {}

  // What closesAtExit() says.
  bool windowClosesAtExit = false;
  // What isTerminal() and size() say: no terminal, no size, unless a test sets them.
  bool outIsTerminal = false;
  bool errIsTerminal = false;
  std::optional<platform::TerminalSize> terminalSize;
  // Standard output and error as they were at one waitForKey().
  struct KeyWait {
    std::string out;
    std::string err;
  };

  Output& out() override { return out_; }
  Output& err() override { return err_; }
  // What was written so far; may be read while other threads write.
  std::string outText() const { return outBuf_.text(); }
  std::string errText() const { return errBuf_.text(); }

  std::expected<std::string, Error> readLine() override;
  std::expected<std::unique_ptr<platform::RawMode>, Error> enterRawMode() override;
  std::expected<std::size_t, Error> readInput(std::span<char> buffer) override;
  std::optional<platform::TerminalSize> size() override { return terminalSize; }
  bool isTerminal(Stream stream) const override {
    return stream == Stream::out ? outIsTerminal : errIsTerminal;
  }
  bool closesAtExit() const override { return windowClosesAtExit; }
  void waitForKey() override;
  // Every waitForKey() so far, in order.
  std::vector<KeyWait> keyWaits() const;

 private:
  mutable std::mutex mu_;  // guards input_, pos_ and keyWaits_
  std::string input_;
  std::size_t pos_ = 0;
  std::vector<KeyWait> keyWaits_;
  // Keeps what is written, under a lock of its own: writes through a shared Screen (base/screen.h)
  // do not take the Output's.
  class Capture final : public std::streambuf {
   public:
    std::string text() const;

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    mutable std::mutex mu_;  // guards text_
    std::string text_;
  };
  Capture outBuf_;
  Capture errBuf_;
  std::ostream outStream_{&outBuf_};
  std::ostream errStream_{&errBuf_};
  Output out_{outStream_};
  Output err_{errStream_};
};

// A fixed list of interfaces with their addresses, or a failure.
class FakeInterfaces final : public platform::NetworkInterfaces {
 public:
  struct Entry {
    platform::NetworkInterface nic;
    std::vector<platform::InterfaceAddress> addresses;
    bool addressesFail = false;
  };
  std::vector<Entry> entries;
  bool listFails = false;

  std::expected<std::vector<platform::NetworkInterface>, Error> list() override;
  std::expected<std::vector<platform::InterfaceAddress>, Error> addresses(
      const platform::NetworkInterface& nic) override;
};

// "192.168.1.10/24" → an ipNet address; "fe80::1/64" → IPv6; without "/" → a plain ip address.
platform::InterfaceAddress address(const std::string& text);

// A fixed port list; opening any port fails with "Serial port not found".
class FakeSerialPorts final : public platform::SerialPorts {
 public:
  std::vector<platform::PortInfo> ports;
  bool listFails = false;

  std::expected<std::vector<platform::PortInfo>, Error> detailedList() override;
  std::expected<std::vector<std::string>, Error> list() override;
  std::expected<std::unique_ptr<platform::SerialPort>, Error> open(const std::string& name,
                                                                   int baud) override;
};

// No program can be started.
class NoProcesses final : public platform::Processes {
 public:
  std::unique_ptr<platform::Command> command(const std::filesystem::path& program,
                                             const std::vector<std::string>& args) override;
};

// A firewall with a fixed answer; none to ask unless a test makes it available.
class FakeFirewall final : public platform::Firewall {
 public:
  bool isAvailable = false;
  std::expected<platform::FirewallState, Error> answer =
      std::unexpected(Error::plain("no answer set"));
  int questions = 0;  // how often state() was called

  bool available() const override { return isAvailable; }
  std::expected<platform::FirewallState, Error> state() override {
    ++questions;
    return answer;
  }
};

}  // namespace zel::test
