// The address set-up of an attempt: serverip and ipaddr set at the bootloader's prompt and proven
// by a ping of the server. It is the one place where discovery (flashing/discovery.h) moves an
// attempt's addresses. Internal to the flashing module.
#pragma once

#include <string>

#include "flashing/attempt_state.h"
#include "flashing/flash_result.h"

namespace zel::flashing {

// Sets serverip and ipaddr and pings the server, waiting for `prompt` after the first setenv. At
// most four tries; after each failed one, discovery moves the attempt's addresses on, after the
// hint of a failed ping. Fails with the last try's text and error; with noAddressLeft as soon as
// discovery finds no other address.
[[nodiscard]] FlashResult setUpAddresses(Attempt& a, const std::string& prompt);

}  // namespace zel::flashing
