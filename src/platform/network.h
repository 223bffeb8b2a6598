// Network interfaces: names, flags and addresses, as the system lists them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace zel::platform {

struct InterfaceAddress {
  enum class Kind {
    ipNet,  // an address of a subnet, with a prefix length
    ip,     // an address without a prefix
    other,  // some other kind of address (a link-layer address, say)
  };
  Kind kind = Kind::ip;
  // 4 bytes for IPv4, 16 for IPv6 (an IPv4-mapped IPv6 address included); empty when absent.
  std::vector<std::uint8_t> ip;
  int prefixLength = -1;  // for ipNet

  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

struct NetworkInterface {
  std::string name;
  bool up = false;
  bool loopback = false;

  friend bool operator==(const NetworkInterface&, const NetworkInterface&) = default;
};

class NetworkInterfaces {
 public:
  virtual ~NetworkInterfaces() = default;
  // The interfaces in the system's order.
  [[nodiscard]] virtual std::expected<std::vector<NetworkInterface>, Error> list() = 0;
  // The addresses of one interface, in the system's order.
  [[nodiscard]] virtual std::expected<std::vector<InterfaceAddress>, Error> addresses(
      const NetworkInterface& nic) = 0;
};

std::unique_ptr<NetworkInterfaces> makeNetworkInterfaces();

}  // namespace zel::platform
