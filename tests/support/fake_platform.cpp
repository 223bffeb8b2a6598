/*
 * The doubles answer from the public fields a test fills in, read afresh at each call, so a test
 * can change them between calls. The failure flags are looked at before the data. Opening a port
 * and running a program have no success path at all.
 */
#include "support/fake_platform.h"

#include <algorithm>
#include <cstring>

#include <asio/ip/address.hpp>

namespace zel::test {

std::expected<std::vector<platform::NetworkInterface>, Error> FakeInterfaces::list() {
  if (listFails) {
    return fail("route ip+net: netlinkrib: permission denied");
  }
  std::vector<platform::NetworkInterface> out;
  for (const auto& e : entries) {
    out.push_back(e.nic);
  }
  return out;
}

std::expected<std::vector<platform::InterfaceAddress>, Error> FakeInterfaces::addresses(
    const platform::NetworkInterface& nic) {
  // The first entry with the name decides: with two entries of one name, the second's addresses
  // are not reached. An unknown name fails with the same text as addressesFail.
  for (const auto& e : entries) {
    if (e.nic.name != nic.name) {
      continue;
    }
    if (e.addressesFail) {
      return fail("route ip+net: no such network interface");
    }
    return e.addresses;
  }
  return fail("route ip+net: no such network interface");
}

platform::InterfaceAddress address(const std::string& text) {
  platform::InterfaceAddress a;
  auto slash = text.find('/');
  std::string ip = text.substr(0, slash);
  if (slash != std::string::npos) {
    a.kind = platform::InterfaceAddress::Kind::ipNet;
    a.prefixLength = std::stoi(text.substr(slash + 1));
  }
  asio::error_code ec;
  asio::ip::address parsed = asio::ip::make_address(ip, ec);
  // Text that is no address is not reported: the result comes back with no bytes assigned to ip,
  // though a prefix may be set.
  if (ec) {
    return a;
  }
  if (parsed.is_v4()) {
    auto bytes = parsed.to_v4().to_bytes();
    a.ip.assign(bytes.begin(), bytes.end());
  } else {
    auto bytes = parsed.to_v6().to_bytes();
    a.ip.assign(bytes.begin(), bytes.end());
  }
  return a;
}

std::expected<std::vector<platform::PortInfo>, Error> FakeSerialPorts::detailedList() {
  if (listFails) {
    return fail("Error while enumerating serial ports: permission denied");
  }
  return ports;
}

std::expected<std::vector<std::string>, Error> FakeSerialPorts::list() {
  if (listFails) {
    return fail("Error while enumerating serial ports: permission denied");
  }
  std::vector<std::string> names;
  for (const auto& p : ports) {
    names.push_back(p.name);
  }
  return names;
}

// The name is ignored, so even a port that list() gives cannot be opened.
std::expected<std::unique_ptr<platform::SerialPort>, Error> FakeSerialPorts::open(
    const std::string&, int) {
  return fail("Serial port not found");
}

namespace {
// command() returns a pointer and has no error to give, so the failure shows only when the command
// is used.
class MissingCommand final : public platform::Command {
 public:
  std::expected<Reader*, Error> stdoutPipe() override { return fail("no processes here"); }
  std::expected<Reader*, Error> stderrPipe() override { return fail("no processes here"); }
  Result start() override { return fail("no processes here"); }
  Result wait() override { return fail("no processes here"); }
};
}  // namespace

std::unique_ptr<platform::Command> NoProcesses::command(const std::filesystem::path&,
                                                        const std::vector<std::string>&) {
  return std::make_unique<MissingCommand>();
}

}  // namespace zel::test
