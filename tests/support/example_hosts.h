// The hosts of the address examples, as the interfaces double lists their adapters.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/fake_platform.h"

namespace zel::test {

inline FakeInterfaces::Entry adapter(std::string name, std::vector<std::string> addresses,
                                     bool up = true, bool loopback = false) {
  FakeInterfaces::Entry e{{std::move(name), up, loopback}, {}, false};
  for (const auto& a : addresses) {
    e.addresses.push_back(address(a));
  }
  return e;
}

// The host of the examples: loopback, a disabled adapter, and an adapter with one IPv4 and one
// IPv6 address.
inline FakeInterfaces homeHost() {
  FakeInterfaces host;
  host.entries = {adapter("lo", {"127.0.0.1/8", "::1/128"}, true, true),
                  adapter("eth1", {"192.168.7.7/24"}, false),
                  adapter("eth0", {"fe80::1/64", "192.168.1.10/24", "2001:db8::5/64"})};
  return host;
}

inline FakeInterfaces officeHost() {
  FakeInterfaces host;
  host.entries = {adapter("lo", {"127.0.0.1/8"}, true, true),
                  adapter("v6only", {"fe80::2/64", "2001:db8::9/64"}),
                  adapter("loonly", {"127.0.0.2/8", "::1/128"}), adapter("eth0", {"10.0.0.5/8"}),
                  adapter("wlan0", {"172.16.0.3/16"})};
  return host;
}

}  // namespace zel::test
