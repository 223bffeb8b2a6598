// Why a UDP port cannot be bound, asked with real sockets on loopback: held by another socket,
// free, or refused for want of rights (a low port, where this test does not run as root).
#include "platform/port_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zel::platform {
namespace {

TEST(UdpPortRefusal, HeldFreeOrWithoutTheRights) {
  const int held = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t port = ntohs(address.sin_port);

  EXPECT_EQ(udpPortRefusal("127.0.0.1", port), PortRefusal::inUse);
  ::close(held);
  EXPECT_EQ(udpPortRefusal("127.0.0.1", port), PortRefusal::other) << "free again";
  EXPECT_EQ(udpPortRefusal("not an address", port), PortRefusal::other);
  if (::geteuid() != 0) {
    EXPECT_EQ(udpPortRefusal("127.0.0.1", 69), PortRefusal::noRights);
  }
}

}  // namespace
}  // namespace zel::platform
