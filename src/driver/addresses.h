// The addresses of an update, settled at its start: the server address U-Boot fetches the images
// from and the board's own, as the user gives them on the command line, or as discovery
// (flashing/discovery.h) finds them and the user confirms or corrects them on the terminal.
//
// Runs on the caller's thread and keeps no state. Addresses are IPv4 dotted-quad texts: U-Boot
// gets them in its commands ("setenv serverip ADDRESS"), so nothing else may pass, and discovery
// compares them as texts, so each has one form only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "driver/address_form.h"
#include "platform/network.h"
#include "platform/terminal.h"

namespace zel::driver {

// Settles both addresses at the start of an update: the user's -serverip and -boardip when both
// are given; otherwise discovery, then the user confirms or types them on `terminal`. A typed
// address that is no dotted quad is refused in a line that names it and says why, and the prompt
// comes again; an empty answer, or the end of the input, keeps the address shown. False, with
// nothing asked, when discovery finds no address.
[[nodiscard]] bool settleAddresses(platform::NetworkInterfaces& interfaces,
                                   platform::Terminal& terminal, const std::string& givenServerIp,
                                   const std::string& givenBoardIp, std::string& serverIp,
                                   std::string& boardIp);

}  // namespace zel::driver
