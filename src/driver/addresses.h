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

// How the settling ended.
enum class Settled {
  yes,          // both addresses settled, and they differ
  noAddress,    // discovery found no address of this computer; nothing was asked
  sameAddress,  // the two are the same and the input ended (or both were given so)
};

// Settles both addresses at the start of an update: the user's -serverip and -boardip when both
// are given; otherwise the server address given alone, with the board's formed from it
// (flashing::boardAddressFor), or the one discovery finds, with the board address given alone or
// formed; then the user confirms or types them on `terminal`. A typed address that is no dotted
// quad is refused in a line that names it and says why, and the prompt comes again; an empty
// answer, or the end of the input, keeps the address shown. Two addresses that are the same are
// refused in a line that names the address, and the question, or the board's prompt, comes
// again.
[[nodiscard]] Settled settleAddresses(platform::NetworkInterfaces& interfaces,
                                      platform::Terminal& terminal,
                                      const std::string& givenServerIp,
                                      const std::string& givenBoardIp, std::string& serverIp,
                                      std::string& boardIp);

}  // namespace zel::driver
