// Address discovery: the host's address on the network that joins it to the board (the server
// address U-Boot fetches the images from), and the board's address derived from it.
//
// Every function runs on the caller's thread and keeps no state. Addresses are IPv4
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

// The board's address on the network of the server address `serverIp`: the same address with 24
// as its last number.
[[nodiscard]] std::string boardAddressFor(const std::string& serverIp);

// What a move to the next address of the host did.
enum class NextAddress {
  moved,  // the server address is another address of the host, the board's formed from it
  kept,   // the host has no other address: both stay, and the next attempt uses them again
  none,   // the host has no usable address at all (or its interfaces cannot be listed)
};

// Moves `serverIp` to the next address of the host, passing over the one it holds, and sets
// `boardIp` from it (boardAddressFor). When the host has no other address, but has one, both are
// kept as they are: a computer with one adapter tries again with the address it has, and a board
// address the user gave stays. Only when the host has no usable address at all is that said
// (`none`); both are then left as they were too.
[[nodiscard]] NextAddress moveToNextAddress(platform::NetworkInterfaces& interfaces,
                                            std::string& serverIp, std::string& boardIp);

// moveToNextAddress() for the callers that need to know only whether an attempt can follow:
// false for NextAddress::none.
[[nodiscard]] bool getServerAndBoardIP(platform::NetworkInterfaces& interfaces,
                                       std::string& serverIp, std::string& boardIp);

}  // namespace zel::flashing
