// Small doubles of the platform for unit tests: an interface list, a fixed serial port list, no
// processes, a firewall's answer. The terminal's is support/scripted_terminal.h; the simulated
// board (tests/sim) is the richer SerialPorts double for whole updates.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace zel::test {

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
