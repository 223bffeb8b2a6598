// The interface list of the machine the test runs on: only what every Windows has is checked.
#include <algorithm>

#include <gtest/gtest.h>

#include "platform/network.h"

namespace zel::platform {
namespace {

TEST(NetworkInterfaces, TheLoopbackInterfaceIsUpWithItsAddressAndPrefix) {
  auto interfaces = makeNetworkInterfaces();
  auto list = interfaces->list();
  ASSERT_TRUE(list) << list.error().text();
  auto loopback = std::find_if(list->begin(), list->end(),
                               [](const NetworkInterface& i) { return i.loopback; });
  ASSERT_NE(loopback, list->end());
  EXPECT_TRUE(loopback->up);
  EXPECT_FALSE(loopback->name.empty());
  auto addresses = interfaces->addresses(*loopback);
  ASSERT_TRUE(addresses) << addresses.error().text();
  InterfaceAddress expected{
      .kind = InterfaceAddress::Kind::ipNet, .ip = {127, 0, 0, 1}, .prefixLength = 8};
  EXPECT_NE(std::find(addresses->begin(), addresses->end(), expected), addresses->end());
}

TEST(NetworkInterfaces, EveryAddressIsAnIpWithAPrefixThatFits) {
  auto interfaces = makeNetworkInterfaces();
  auto list = interfaces->list();
  ASSERT_TRUE(list);
  for (const auto& i : *list) {
    auto addresses = interfaces->addresses(i);
    ASSERT_TRUE(addresses) << i.name;
    for (const auto& a : *addresses) {
      ASSERT_EQ(a.kind, InterfaceAddress::Kind::ipNet) << i.name;
      ASSERT_TRUE(a.ip.size() == 4 || a.ip.size() == 16) << i.name;
      EXPECT_GE(a.prefixLength, 0) << i.name;
      // The limit is the address length in bits: 4 bytes allow a prefix up to 32, 16 bytes up to
      // 128.
      EXPECT_LE(a.prefixLength, static_cast<int>(a.ip.size() * 8)) << i.name;
    }
  }
}

TEST(NetworkInterfaces, AnUnknownInterfaceHasNoAddresses) {
  auto addresses = makeNetworkInterfaces()->addresses({.name = "no such interface"});
  // An unknown name is a success with an empty list, not an error.
  ASSERT_TRUE(addresses);
  EXPECT_TRUE(addresses->empty());
}

}  // namespace
}  // namespace zel::platform
