/*
 * Tries to bind a UDP socket to the address and sorts the errno of a refusal into the reasons a
 * caller can advise on; a bind that succeeds counts as `other`.
 */
#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/port_probe.h"

namespace zel::platform {

PortRefusal udpPortRefusal(const std::string& host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // Only dotted IPv4 text parses: "localhost" gives `other` without a bind.
  if (!host.empty() && ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    return PortRefusal::other;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    return PortRefusal::other;
  }
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Kept before close(), which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (bound == 0) {
    return PortRefusal::other;
  }
  if (error == EADDRINUSE) {
    return PortRefusal::inUse;
  }
  return error == EACCES || error == EPERM ? PortRefusal::noRights : PortRefusal::other;
}

}  // namespace zel::platform
