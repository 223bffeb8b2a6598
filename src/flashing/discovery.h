// Address discovery: the host's address on the network that joins it to the board (the server
// address U-Boot fetches the images from), and the board's address derived from it.
//
// All three functions run on the caller's thread and keep no state. Addresses are IPv4
// dotted-quad texts.
#pragma once

#include <expected>
#include <string>

#include "base/error.h"
#include "base/output.h"
#include "platform/network.h"
#include "platform/terminal.h"

namespace zel::flashing {

// The first IPv4 address of an interface that is up and not loopback, in the system's order,
// passing over `notThis`. Fails with the system's error, or "are you connected to the network?"
// when no address qualifies.
[[nodiscard]] std::expected<std::string, Error> externalIP(platform::NetworkInterfaces& interfaces,
                                                           const std::string& notThis);

// Moves `serverAddr` to the next address of the host (passing over the one it holds) and sets
// `ipAddr` to the same address ending in 24. When no address can be found it prints
// "Could not get your IP address, check your network connection" on `out` and ends the run with
// status 1 (throws ExitRequest).
void getServerAndBoardIP(platform::NetworkInterfaces& interfaces, Output& out,
                         std::string& serverAddr, std::string& ipAddr);

// Settles both addresses at the start of an update: the user's -serverip and -boardip when both
// are given; otherwise discovery, then the user confirms or types them on `terminal`.
void settleAddresses(platform::NetworkInterfaces& interfaces, platform::Terminal& terminal,
                     const std::string& serverip, const std::string& boardip,
                     std::string& serverAddr, std::string& ipAddr);

}  // namespace zel::flashing
