// Network interfaces from GetAdaptersAddresses(): one entry per adapter, in the system's order,
// named by its friendly name ("Ethernet", "Wi-Fi"), with its unicast addresses and their
// on-link prefix lengths.
#include <cstring>

#include "platform/network.h"

// win32.h brings winsock2.h before windows.h, as the IP helper headers need.
// clang-format off
#include "platform/win32/win32.h"
#include <iphlpapi.h>
#include <ws2tcpip.h>
// clang-format on

namespace zel::platform {
namespace {

// The adapter list; the returned buffer holds the linked entries.
std::expected<std::vector<char>, Error> adapterList() {
  constexpr ULONG kFlags =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<char> buffer;
  // The list may grow between the call that sizes it and the call that fills it: try again.
  for (int attempt = 0; attempt < 4; ++attempt) {
    buffer.resize(size);
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    ULONG r = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, first, &size);
    if (r == ERROR_SUCCESS) {
      return buffer;
    }
    if (r == ERROR_NO_DATA) {
      return std::vector<char>{};
    }
    if (r != ERROR_BUFFER_OVERFLOW) {
      return fail(windowsError("GetAdaptersAddresses", r));
    }
  }
  return fail(windowsError("GetAdaptersAddresses", ERROR_BUFFER_OVERFLOW));
}

template <typename Visit>
Result forEachAdapter(Visit&& visit) {
  auto buffer = adapterList();
  if (!buffer) {
    return fail(buffer.error());
  }
  if (buffer->empty()) {
    return {};
  }
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer->data()); a != nullptr;
       a = a->Next) {
    visit(*a);
  }
  return {};
}

std::string nameOf(const IP_ADAPTER_ADDRESSES& adapter) {
  if (adapter.FriendlyName != nullptr && adapter.FriendlyName[0] != L'\0') {
    return narrow(adapter.FriendlyName);
  }
  return adapter.AdapterName != nullptr ? adapter.AdapterName : "";
}

InterfaceAddress addressOf(const IP_ADAPTER_UNICAST_ADDRESS& unicast) {
  InterfaceAddress address;
  const sockaddr* sa = unicast.Address.lpSockaddr;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(sa);
  if (sa->sa_family == AF_INET) {
    const std::uint8_t* ip = bytes + offsetof(sockaddr_in, sin_addr);
    address.ip.assign(ip, ip + 4);
  } else if (sa->sa_family == AF_INET6) {
    const std::uint8_t* ip = bytes + offsetof(sockaddr_in6, sin6_addr);
    address.ip.assign(ip, ip + 16);
  } else {
    address.kind = InterfaceAddress::Kind::other;
    return address;
  }
  address.kind = InterfaceAddress::Kind::ipNet;
  address.prefixLength = unicast.OnLinkPrefixLength;
  return address;
}

class Win32Interfaces final : public NetworkInterfaces {
 public:
  std::expected<std::vector<NetworkInterface>, Error> list() override {
    std::vector<NetworkInterface> out;
    Result r = forEachAdapter([&](const IP_ADAPTER_ADDRESSES& a) {
      out.push_back({.name = nameOf(a),
                     .up = a.OperStatus == IfOperStatusUp,
                     .loopback = a.IfType == IF_TYPE_SOFTWARE_LOOPBACK});
    });
    if (!r) {
      return fail(r.error());
    }
    return out;
  }

  std::expected<std::vector<InterfaceAddress>, Error> addresses(
      // Not "interface": the Windows headers define that as a macro.
      const NetworkInterface& wanted) override {
    std::vector<InterfaceAddress> out;
    Result r = forEachAdapter([&](const IP_ADAPTER_ADDRESSES& a) {
      if (nameOf(a) != wanted.name) {
        return;
      }
      for (auto* u = a.FirstUnicastAddress; u != nullptr; u = u->Next) {
        if (u->Address.lpSockaddr != nullptr) {
          out.push_back(addressOf(*u));
        }
      }
    });
    if (!r) {
      return fail(r.error());
    }
    return out;
  }
};

}  // namespace

std::unique_ptr<NetworkInterfaces> makeNetworkInterfaces() {
  return std::make_unique<Win32Interfaces>();
}

}  // namespace zel::platform
