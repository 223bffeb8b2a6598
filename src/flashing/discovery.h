// Address discovery: the host's address on the network that joins it to the board (the server
// address U-Boot fetches the images from), and the board's address derived from it.
//
// Both functions run on the caller's thread and keep no state. Addresses are IPv4
// dotted-quad texts.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/network.h"

namespace zel::flashing {

// The first IPv4 address of an interface that is up and not loopback, in the system's order,
// passing over `serverIp`, the host address in use. Fails with the system's error, or "are you
// connected to the network?" when no address qualifies.
[[nodiscard]] std::expected<std::string, Error> externalIP(platform::NetworkInterfaces& interfaces,
                                                           const std::string& serverIp);

// What the driver prints when discovery finds no address, before the run ends with status 1.
inline constexpr std::string_view kNoAddressMessage =
    "Could not get your IP address, check your network connection";

// Moves `serverIp` to the next address of the host (passing over the one it holds) and sets
// `boardIp` to the same address ending in 24. False when no address can be found; both are then
// left as they were.
[[nodiscard]] bool getServerAndBoardIP(platform::NetworkInterfaces& interfaces,
                                       std::string& serverIp, std::string& boardIp);

}  // namespace zel::flashing
