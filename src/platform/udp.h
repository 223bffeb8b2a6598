// UDP sockets: what a server must set on the system's socket so that one client's going away
// does not disturb the others.
//
// On Windows, when a datagram we sent is answered with an ICMP "port unreachable" (a TFTP client
// that has gone away), the next receive on the same socket fails with a "connection reset"
// error. A server socket that receives from many peers turns that off once, right after it is
// opened. Other systems report such errors only on connected sockets, and the call does
// nothing there. Receivers should still treat a connection-reset or connection-refused error
// of a receive as "nothing received" and go on.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace zel::platform {

// Stops the socket `nativeSocket` (asio's native_handle(), a SOCKET or a descriptor) from
// reporting ICMP unreachable messages as errors of later receives.
[[nodiscard]] Result disableUdpConnectionReset(std::uintptr_t nativeSocket);

}  // namespace zel::platform
