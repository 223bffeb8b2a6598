/*
 * Turns interface listings and reader output into plain text that tests can compare.
 */
#include "helpers.h"

#include <array>
#include <iostream>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "platform/network.h"

namespace zel::platform::test {
namespace {

std::string addressText(const InterfaceAddress& a) {
  if (a.kind == InterfaceAddress::Kind::other) {
    return "other";
  }
  std::array<char, INET6_ADDRSTRLEN> text{};
  // Four bytes mean IPv4 and any other length is taken as IPv6; the buffer fits the longest text
  // of both.
  inet_ntop(a.ip.size() == 4 ? AF_INET : AF_INET6, a.ip.data(), text.data(), text.size());
  std::string out = text.data();
  if (a.kind == InterfaceAddress::Kind::ipNet) {
    out += "/" + std::to_string(a.prefixLength);
  }
  return out;
}

}  // namespace

int printInterfaces() {
  auto interfaces = makeNetworkInterfaces();
  auto list = interfaces->list();
  if (!list) {
    std::cerr << list.error().text() << "\n";
    // Lines printed so far stay on standard output. The network test treats status 3 as a failure,
    // but other failing statuses as a reason to skip.
    return 3;
  }
  for (const auto& i : *list) {
    std::cout << i.name << (i.up ? " up" : " down") << (i.loopback ? " loopback" : "") << "\n";
    auto addresses = interfaces->addresses(i);
    if (!addresses) {
      std::cerr << addresses.error().text() << "\n";
      return 3;
    }
    for (const auto& a : *addresses) {
      std::cout << "  " << addressText(a) << "\n";
    }
  }
  return 0;
}

std::string readAll(Reader& reader) {
  std::string all;
  char buffer[4096];
  for (;;) {
    auto n = reader.read(buffer);
    if (!n) {
      // On an error other than end of file, the text gathered so far is dropped.
      return n.error().isEndOfFile() ? all : n.error().text();
    }
    all.append(buffer, *n);
  }
}

}  // namespace zel::platform::test
