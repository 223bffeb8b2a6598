// The socket option that keeps an ICMP "port unreachable" from failing a UDP server's receives.
// Wine accepts the option but never reports such resets itself, so only the call is checked here.
#include <gtest/gtest.h>

#include "platform/udp.h"
#include "platform/win32/win32.h"

namespace zel::platform {
namespace {

TEST(UdpConnectionReset, IsTurnedOffOnAUdpSocket) {
  WSADATA data;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(s, INVALID_SOCKET);
  Result r = disableUdpConnectionReset(s);
  EXPECT_TRUE(r) << r.error().text();
  ::closesocket(s);
  ::WSACleanup();
}

}  // namespace
}  // namespace zel::platform
