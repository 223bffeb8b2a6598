// The addresses of an update, settled at its start: the server address U-Boot fetches the images
// from and the board's own, as the user gives them on the command line, or as discovery
// (flashing/discovery.h) finds them and the user confirms or corrects them on the terminal.
//
// Runs on the caller's thread and keeps no state. Addresses are IPv4 dotted-quad texts.
#pragma once

#include <string>

#include "platform/network.h"
#include "platform/terminal.h"

namespace zel::driver {

// Settles both addresses at the start of an update: the user's -serverip and -boardip when both
// are given; otherwise discovery, then the user confirms or types them on `terminal`. False,
// with nothing asked, when discovery finds no address.
[[nodiscard]] bool settleAddresses(platform::NetworkInterfaces& interfaces,
                                   platform::Terminal& terminal, const std::string& serverIp,
                                   const std::string& boardIp, std::string& serverAddr,
                                   std::string& ipAddr);

}  // namespace zel::driver
