/*
 * Picks the host address the board should fetch from and forms the board's address from it.
 * externalIP() walks the interfaces and returns the first usable IPv4 address other than the one
 * in use; moveToNextAddress() calls it to change the pair, and a second time to tell a host with
 * one address from a host with none. Addresses are compared as text, so the one passed in must be
 * written the way dotted() writes it.
 */
#include "flashing/discovery.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace zel::flashing {
namespace {

using Address = platform::InterfaceAddress;

// externalIP's failure when no address qualifies.
constexpr std::string_view kNotConnectedText = "are you connected to the network?";

// Expects raw address bytes, 4 for IPv4 or 16 for IPv6; other lengths count as not loopback. All
// of 127.x.x.x is covered, not just 127.0.0.1.
bool isLoopback(const std::vector<std::uint8_t>& ip) {
  if (ip.size() == 4) {
    return ip[0] == 127;
  }
  static constexpr std::array<std::uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                              0, 0, 0, 0, 0, 0, 0, 1};
  if (ip.size() == 16 && std::ranges::equal(ip, kLoopback6)) {
    return true;
  }
  // An IPv4-mapped loopback address (::ffff:127.x.x.x).
  return ip.size() == 16 &&
         std::all_of(ip.begin(), ip.begin() + 10, [](auto b) { return b == 0; }) &&
         ip[10] == 0xff && ip[11] == 0xff && ip[12] == 127;
}

// The IPv4 form of an address: itself, or the last four bytes of an IPv4-mapped IPv6 address.
std::optional<std::array<std::uint8_t, 4>> ipv4Form(const std::vector<std::uint8_t>& ip) {
  if (ip.size() == 4) {
    return std::array<std::uint8_t, 4>{ip[0], ip[1], ip[2], ip[3]};
  }
  if (ip.size() == 16 && std::all_of(ip.begin(), ip.begin() + 10, [](auto b) { return b == 0; }) &&
      ip[10] == 0xff && ip[11] == 0xff) {
    return std::array<std::uint8_t, 4>{ip[12], ip[13], ip[14], ip[15]};
  }
  return std::nullopt;
}

std::string dotted(const std::array<std::uint8_t, 4>& a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

}  // namespace

std::expected<std::string, Error> externalIP(platform::NetworkInterfaces& interfaces,
                                             const std::string& serverIp) {
  auto list = interfaces.list();
  if (!list) {
    return std::unexpected(list.error());
  }
  for (const auto& nic : *list) {
    if (!nic.up || nic.loopback) {
      continue;
    }
    auto addresses = interfaces.addresses(nic);
    // One interface whose addresses cannot be read ends the whole search with that error, even if
    // later interfaces would qualify.
    if (!addresses) {
      return std::unexpected(addresses.error());
    }
    for (const Address& address : *addresses) {
      if (address.kind == Address::Kind::other) {
        continue;
      }
      if (address.ip.empty() || isLoopback(address.ip)) {
        continue;
      }
      auto v4 = ipv4Form(address.ip);
      if (!v4) {
        continue;
      }
      std::string text = dotted(*v4);
      // With an empty `serverIp` nothing is passed over, which moveToNextAddress() uses to ask
      // whether there is any address at all.
      if (text == serverIp) {
        continue;
      }
      return text;
    }
  }
  // moveToNextAddress() recognises this case by its exact text, so both must go on using the same
  // constant.
  return fail(std::string(kNotConnectedText));
}

std::string boardAddressFor(const std::string& serverIp) {
  // The board takes the server's network with 24 as its last number.
  return serverIp.substr(0, serverIp.rfind('.') + 1) + "24";
}

NextAddress moveToNextAddress(platform::NetworkInterfaces& interfaces, std::string& serverIp,
                              std::string& boardIp) {
  // A move also overwrites a board address that the user gave, since the old one may not be on the
  // new network.
  if (auto found = externalIP(interfaces, serverIp)) {
    serverIp = *found;
    boardIp = boardAddressFor(serverIp);
    return NextAddress::moved;
  }
  // None other (not a failed listing): the one in use is the host's only address, or there is
  // none at all.
  else if (found.error().text() == kNotConnectedText && !serverIp.empty() &&
           externalIP(interfaces, {})) {
    return NextAddress::kept;
  }
  return NextAddress::none;
}

bool getServerAndBoardIP(platform::NetworkInterfaces& interfaces, std::string& serverIp,
                         std::string& boardIp) {
  // `kept` counts as success, so a caller can try again with unchanged addresses.
  return moveToNextAddress(interfaces, serverIp, boardIp) != NextAddress::none;
}

}  // namespace zel::flashing
