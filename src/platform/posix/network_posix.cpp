// Network interfaces from getifaddrs(), which lists one entry per address of each interface:
// the interfaces are the names in the order they first appear, and an interface's addresses its
// entries in order.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/network.h"
#include "platform/posix/fd.h"

namespace zel::platform {
namespace {

struct FreeIfaddrs {
  void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};
using IfaddrsPtr = std::unique_ptr<ifaddrs, FreeIfaddrs>;

std::expected<IfaddrsPtr, Error> systemList() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return fail(errnoError("getifaddrs", errno));
  }
  return IfaddrsPtr(list);
}

std::vector<std::uint8_t> bytesOf(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  return {p, p + size};
}

// The number of leading one bits of a netmask.
int prefixLength(const std::vector<std::uint8_t>& mask) {
  int bits = 0;
  for (std::uint8_t byte : mask) {
    bits += std::countl_one(byte);
    if (byte != 0xff) {
      break;
    }
  }
  return bits;
}

// The IP address (4 or 16 bytes) of a socket address of `family`; empty for other families.
// A netmask is read by its address's family, since some systems leave the mask's own unset.
std::vector<std::uint8_t> ipBytes(const sockaddr* address, int family) {
  if (address == nullptr) {
    return {};
  }
  if (family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, address, sizeof in);
    return bytesOf(&in.sin_addr, sizeof in.sin_addr);
  }
  if (family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    return bytesOf(&in6.sin6_addr, sizeof in6.sin6_addr);
  }
  return {};
}

InterfaceAddress addressOf(const ifaddrs& entry) {
  InterfaceAddress address;
  int family = entry.ifa_addr->sa_family;
  if (family != AF_INET && family != AF_INET6) {
    address.kind = InterfaceAddress::Kind::other;  // the link-layer address, say
    return address;
  }
  address.ip = ipBytes(entry.ifa_addr, family);
  std::vector<std::uint8_t> mask = ipBytes(entry.ifa_netmask, family);
  if (mask.size() == address.ip.size()) {
    address.kind = InterfaceAddress::Kind::ipNet;
    address.prefixLength = prefixLength(mask);
  } else {
    address.kind = InterfaceAddress::Kind::ip;
  }
  return address;
}

class PosixInterfaces final : public NetworkInterfaces {
 public:
  std::expected<std::vector<NetworkInterface>, Error> list() override {
    auto entries = systemList();
    if (!entries) {
      return fail(entries.error());
    }
    std::vector<NetworkInterface> out;
    for (const ifaddrs* e = entries->get(); e != nullptr; e = e->ifa_next) {
      bool seen = std::any_of(out.begin(), out.end(),
                              [&](const NetworkInterface& i) { return i.name == e->ifa_name; });
      if (seen) {
        continue;
      }
      out.push_back({.name = e->ifa_name,
                     .up = (e->ifa_flags & IFF_UP) != 0,
                     .loopback = (e->ifa_flags & IFF_LOOPBACK) != 0});
    }
    return out;
  }

  std::expected<std::vector<InterfaceAddress>, Error> addresses(
      const NetworkInterface& nic) override {
    auto entries = systemList();
    if (!entries) {
      return fail(entries.error());
    }
    std::vector<InterfaceAddress> out;
    for (const ifaddrs* e = entries->get(); e != nullptr; e = e->ifa_next) {
      if (e->ifa_addr == nullptr || nic.name != e->ifa_name) {
        continue;
      }
      out.push_back(addressOf(*e));
    }
    return out;
  }
};

}  // namespace

std::unique_ptr<NetworkInterfaces> makeNetworkInterfaces() {
  return std::make_unique<PosixInterfaces>();
}

}  // namespace zel::platform
