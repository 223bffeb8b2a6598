// The text of a system error as other modules hold it: a std::error_code, as asio and
// std::filesystem return them.
//
// Windows' own texts for its codes may be missing (Wine has none for most socket codes, and
// asio then says only "asio.system error") or in the system's language, so on Windows the
// codes of the system's categories get the platform layer's words, with the number. Other
// systems' texts are the C library's, unchanged.
#pragma once

#include <string>
#include <system_error>

namespace zel::platform {

// The text for `ec`. On Windows, for a code of the system's categories (asio's "asio.system" and
// std::system_category(), which hold Win32 and Winsock codes) the platform layer's text, as
// "address already in use (Windows error 10048)"; for other categories (std::generic_category(),
// asio's "asio.misc", ...) the category's own message. Elsewhere ec.message().
std::string errorCodeText(const std::error_code& ec);

}  // namespace zel::platform
