// Systems other than Windows: every category's own message, which for the system's codes is the C
// library's strerror text ("Address already in use").
#include "platform/error_text.h"

namespace zel::platform {

std::string errorCodeText(const std::error_code& ec) {
  return ec.message();
}

}  // namespace zel::platform
