#include "flashing/discovery.h"

#include <gtest/gtest.h>

#include "support/example_hosts.h"
#include "support/fake_platform.h"

namespace zel::flashing {
namespace {

using test::adapter;
using test::FakeInterfaces;
using test::homeHost;
using test::officeHost;

TEST(ExternalIpTest, HostsGiveTheseAddresses) {
  struct {
    const char* name;
    FakeInterfaces host;
    std::string serverIp;
    std::string want;  // empty: the error "are you connected to the network?"
  } cases[] = {
      {"home host", homeHost(), "", "192.168.1.10"},
      {"home host passing over its only address", homeHost(), "192.168.1.10", ""},
      {"office host", officeHost(), "", "10.0.0.5"},
      {"office host after 10.0.0.5", officeHost(), "10.0.0.5", "172.16.0.3"},
      {"office host after 172.16.0.3", officeHost(), "172.16.0.3", "10.0.0.5"},
      {"an IPv4-mapped address has an IPv4 form",
       [] {
         FakeInterfaces h;
         h.entries = {adapter("eth0", {"::ffff:192.0.2.4/96"})};
         return h;
       }(),
       "", "192.0.2.4"},
      {"an address without a prefix counts",
       [] {
         FakeInterfaces h;
         h.entries = {adapter("ppp0", {"198.51.100.2"})};
         return h;
       }(),
       "", "198.51.100.2"},
      {"no interfaces", FakeInterfaces{}, "", ""},
  };
  for (auto& c : cases) {
    auto got = externalIP(c.host, c.serverIp);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), "are you connected to the network?") << c.name;
    } else {
      EXPECT_EQ(got.value_or("<error>"), c.want) << c.name;
    }
  }
}

TEST(ExternalIpTest, ListingFailuresAreReturned) {
  FakeInterfaces failingList = homeHost();
  failingList.listFails = true;
  EXPECT_FALSE(externalIP(failingList, ""));

  // A failed address listing ends the search: the later adapter is not tried.
  FakeInterfaces failingAddresses = officeHost();
  failingAddresses.entries[3].addressesFail = true;
  auto got = externalIP(failingAddresses, "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "route ip+net: no such network interface");
}

TEST(GetServerAndBoardIpTest, BoardTakesTheServersNetworkWith24) {
  FakeInterfaces host = officeHost();
  std::string server, board;
  ASSERT_TRUE(getServerAndBoardIP(host, server, board));
  EXPECT_EQ(server, "10.0.0.5");
  EXPECT_EQ(board, "10.0.0.24");
  ASSERT_TRUE(getServerAndBoardIP(host, server, board));
  EXPECT_EQ(server, "172.16.0.3");
  EXPECT_EQ(board, "172.16.0.24");
}

// Whatever the host has or lacks, both addresses are either moved on together or left as they
// were; only a host without any usable address (or whose interfaces cannot be listed) ends the
// attempts. A host whose one address is the one in use keeps it, with the board address the
// user gave.
TEST(GetServerAndBoardIpTest, NoOtherAddressKeepsBothNoAddressAtAllIsNone) {
  FakeInterfaces failingList = officeHost();
  failingList.listFails = true;
  FakeInterfaces failingAddresses = officeHost();
  failingAddresses.entries[3].addressesFail = true;
  FakeInterfaces loopbackOnly;
  loopbackOnly.entries = {officeHost().entries[0]};
  struct {
    const char* name;
    FakeInterfaces host;
    std::string server;
    NextAddress next;
  } cases[] = {
      {"nothing left but the address in use", homeHost(), "192.168.1.10", NextAddress::kept},
      {"no address, none in use", loopbackOnly, "", NextAddress::none},
      {"no address, one in use", loopbackOnly, "192.168.1.10", NextAddress::none},
      {"the interface listing fails", failingList, "10.0.0.5", NextAddress::none},
      {"an address listing fails", failingAddresses, "", NextAddress::none},
  };
  for (auto& c : cases) {
    std::string server = c.server, board = "10.9.9.9";
    EXPECT_EQ(moveToNextAddress(c.host, server, board), c.next) << c.name;
    EXPECT_EQ(server, c.server) << c.name;
    EXPECT_EQ(board, "10.9.9.9") << c.name;
    server = c.server;
    EXPECT_EQ(getServerAndBoardIP(c.host, server, board), c.next != NextAddress::none) << c.name;
  }
}

}  // namespace
}  // namespace zel::flashing
