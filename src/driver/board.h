// The board's USB identity: the vendor and product identifier pairs whose serial port is a Zel
// board's.
#pragma once

#include <string_view>

namespace zel::driver {

// True when the pair, exactly as the port list reports it (four lower-case hexadecimal
// characters each), is a Zel board's.
bool acceptedBoardIds(std::string_view vendorId, std::string_view productId);

}  // namespace zel::driver
