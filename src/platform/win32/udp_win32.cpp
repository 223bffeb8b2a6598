/*
 * Stops Winsock from failing a later receive on the given UDP socket with WSAECONNRESET after an
 * earlier send drew an ICMP port-unreachable reply.
 */
#include "platform/udp.h"

// clang-format off
#include "platform/win32/win32.h"
#include <mswsock.h>
// clang-format on

namespace zel::platform {

Result disableUdpConnectionReset(std::uintptr_t nativeSocket) {
  BOOL report = FALSE;
  DWORD returned = 0;
  if (::WSAIoctl(static_cast<SOCKET>(nativeSocket), SIO_UDP_CONNRESET, &report, sizeof report,
                 nullptr, 0, &returned, nullptr, nullptr) != 0) {
    return fail(windowsError("SIO_UDP_CONNRESET", static_cast<DWORD>(::WSAGetLastError())));
  }
  return {};
}

}  // namespace zel::platform
