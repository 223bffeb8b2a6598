// Systems other than Windows: nothing to turn off (see udp.h).
#include "platform/udp.h"

namespace zel::platform {

Result disableUdpConnectionReset(std::uintptr_t nativeSocket) {
  (void)nativeSocket;
  return {};
}

}  // namespace zel::platform
