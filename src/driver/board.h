// The board's USB identity: the vendor and product identifier pairs whose serial port is a Zel
// board's.
#pragma once

#include <string>
#include <string_view>

namespace zel::driver {

// True when the pair, exactly as the port list reports it (four lower-case hexadecimal
// characters each), is a Zel board's.
bool acceptedBoardIds(std::string_view vendorId, std::string_view productId);

// The accepted pairs for the user: "7f5a:8c11, 7f5a:0c11, ... or 7f5b:0c11".
std::string acceptedBoardIdsText();

}  // namespace zel::driver
