#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/port_probe.h"

namespace zel::platform {

PortRefusal udpPortRefusal(const std::string& host, std::uint16_t port) {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    return PortRefusal::other;
  }
  PortRefusal refusal = PortRefusal::other;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(port);
  address.sin_addr.s_addr = ::htonl(INADDR_ANY);
  if (host.empty() || ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1) {
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s != INVALID_SOCKET) {
      if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = ::WSAGetLastError();
        // A port held with SO_EXCLUSIVEADDRUSE, or in a range the system keeps, answers
        // WSAEACCES: the rights an administrator has.
        refusal = error == WSAEADDRINUSE ? PortRefusal::inUse
                  : error == WSAEACCES   ? PortRefusal::noRights
                                         : PortRefusal::other;
      }
      ::closesocket(s);
    }
  }
  ::WSACleanup();
  return refusal;
}

}  // namespace zel::platform
