// Why a UDP port cannot be served: another program holds it, or this one lacks the rights to it.
// Asked after the file server's listen failed, so that the advice fits the cause (close the other
// program; or the rights, platform/advice.h).
//
// Runs on the caller's thread; binds a socket of its own for a moment and closes it again.
#pragma once

#include <cstdint>
#include <string>

namespace zel::platform {

enum class PortRefusal {
  inUse,     // another socket holds the port
  noRights,  // this program may not bind it (a port below 1024 without root; on Windows an
             // access the system refuses)
  other,     // any other reason, or the port can be bound now
};

// Binds UDP `port` on the IPv4 address `host` (empty: every address) and says why that fails.
[[nodiscard]] PortRefusal udpPortRefusal(const std::string& host, std::uint16_t port);

}  // namespace zel::platform
