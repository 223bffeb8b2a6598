/*
 * Scripted input is one string with one position, so readLine() and readInput() each go on where
 * the other stopped, and both report end of file once it is used up. Output gathers in two Capture
 * buffers, which waitForKey() copies into a snapshot. The interface and serial port lists answer
 * from fields a test fills in, or fail with fixed messages.
 */
#include "support/fake_platform.h"

#include <algorithm>
#include <cstring>

#include <asio/ip/address.hpp>

namespace zel::test {

std::expected<std::string, Error> FakeTerminal::readLine() {
  std::lock_guard lock(mu_);
  if (pos_ >= input_.size()) {
    return fail(Error::endOfFile());
  }
  auto end = input_.find('\n', pos_);
  std::string line = input_.substr(pos_, end == std::string::npos ? std::string::npos : end - pos_);
  // Past the line feed, or to the end for a last line without one: "a\nb" gives "a" with pos_ 2,
  // then "b" with pos_ 3, then end of file.
  pos_ = end == std::string::npos ? input_.size() : end + 1;
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return line;
}

std::expected<std::unique_ptr<platform::RawMode>, Error> FakeTerminal::enterRawMode() {
  return fail("not a terminal");
}

std::expected<std::size_t, Error> FakeTerminal::readInput(std::span<char> buffer) {
  std::lock_guard lock(mu_);
  if (pos_ >= input_.size()) {
    return fail(Error::endOfFile());
  }
  // What does not fit stays for the next call.
  std::size_t n = std::min(buffer.size(), input_.size() - pos_);
  std::memcpy(buffer.data(), input_.data() + pos_, n);
  pos_ += n;
  return n;
}

void FakeTerminal::waitForKey() {
  std::lock_guard lock(mu_);
  // Each Capture locks a mutex of its own, not the terminal's, so these calls cannot deadlock
  // under mu_.
  keyWaits_.push_back({outText(), errText()});
}

std::string FakeTerminal::Capture::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

FakeTerminal::Capture::int_type FakeTerminal::Capture::overflow(int_type c) {
  // There is no character to store here; returning eof would tell the stream that the write had
  // failed.
  if (traits_type::eq_int_type(c, traits_type::eof())) {
    return traits_type::not_eof(c);
  }
  std::lock_guard lock(mu_);
  text_.push_back(traits_type::to_char_type(c));
  return c;
}

std::streamsize FakeTerminal::Capture::xsputn(const char* s, std::streamsize n) {
  std::lock_guard lock(mu_);
  text_.append(s, static_cast<std::size_t>(n));
  return n;
}

std::vector<FakeTerminal::KeyWait> FakeTerminal::keyWaits() const {
  std::lock_guard lock(mu_);
  return keyWaits_;
}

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
  for (const auto& e : entries) {
    // The first entry with the name decides; a later duplicate is not looked at.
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
    // A number must follow the slash, as std::stoi throws without one.
    a.prefixLength = std::stoi(text.substr(slash + 1));
  }
  asio::error_code ec;
  asio::ip::address parsed = asio::ip::make_address(ip, ec);
  if (ec) {
    // Text that does not parse leaves ip unfilled, though kind and prefixLength may be set by now.
    return a;
  }
  if (parsed.is_v4()) {
    // The length tells the family: 4 bytes for IPv4, 16 for IPv6.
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

std::expected<std::unique_ptr<platform::SerialPort>, Error> FakeSerialPorts::open(
    const std::string&, int) {
  return fail("Serial port not found");
}

namespace {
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
  // command() has no error to return, so the failure shows at the first call on the command.
  return std::make_unique<MissingCommand>();
}

}  // namespace zel::test
