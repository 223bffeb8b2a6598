// The one form of an address that the update accepts: an IPv4 dotted quad. U-Boot gets addresses
// in its commands ("setenv serverip ADDRESS"), so nothing else may pass, and discovery compares
// them as texts, so each has one form only. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zel::driver {

// What an address must be, for the messages that refuse one.
inline constexpr std::string_view kAddressRule =
    "an IPv4 address is four numbers of 0 to 255 joined by dots, without leading zeros "
    "(192.168.1.10)";

// Why `text` is not a dotted quad (four decimal numbers of 0 to 255 without leading zeros, joined
// by dots, nothing else): "\";\" is neither a digit nor a dot", "\"300\" is more than 255", ...;
// nothing when it is one.
[[nodiscard]] std::optional<std::string> addressProblem(std::string_view text);

}  // namespace zel::driver
