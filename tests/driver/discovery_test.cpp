#include "flashing/discovery.h"

#include <gtest/gtest.h>

#include "support/fake_platform.h"

namespace zel::flashing {
namespace {

using test::address;
using test::FakeInterfaces;

FakeInterfaces::Entry adapter(std::string name, std::vector<std::string> addresses, bool up = true,
                              bool loopback = false) {
  FakeInterfaces::Entry e{{std::move(name), up, loopback}, {}, false};
  for (const auto& a : addresses)
    e.addresses.push_back(address(a));
  return e;
}

// The host of the examples: loopback, a disabled adapter, and an adapter with one IPv4 and one
// IPv6 address.
FakeInterfaces homeHost() {
  FakeInterfaces host;
  host.entries = {adapter("lo", {"127.0.0.1/8", "::1/128"}, true, true),
                  adapter("eth1", {"192.168.7.7/24"}, false),
                  adapter("eth0", {"fe80::1/64", "192.168.1.10/24", "2001:db8::5/64"})};
  return host;
}

FakeInterfaces officeHost() {
  FakeInterfaces host;
  host.entries = {adapter("lo", {"127.0.0.1/8"}, true, true),
                  adapter("v6only", {"fe80::2/64", "2001:db8::9/64"}),
                  adapter("loonly", {"127.0.0.2/8", "::1/128"}), adapter("eth0", {"10.0.0.5/8"}),
                  adapter("wlan0", {"172.16.0.3/16"})};
  return host;
}

TEST(ExternalIpTest, HostsGiveTheseAddresses) {
  struct {
    const char* name;
    FakeInterfaces host;
    std::string notThis;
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
    auto got = externalIP(c.host, c.notThis);
    if (c.want.empty()) {
      // An ASSERT, because error() may be read only when there is no value.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), "are you connected to the network?") << c.name;
    } else {
      // The fallback text turns an unexpected error into a plain mismatch instead of an access to
      // a missing value.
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

TEST(GetServerAndBoardIpTest, NoAddressIsFalseWithTheAddressesUntouched) {
  // Every cause ends the same way: the driver's one line, not the error's own text.
  FakeInterfaces failingList = officeHost();
  failingList.listFails = true;
  FakeInterfaces failingAddresses = officeHost();
  failingAddresses.entries[3].addressesFail = true;
  struct {
    const char* name;
    FakeInterfaces host;
    std::string server;
  } cases[] = {
      {"nothing left but the address in use", homeHost(), "192.168.1.10"},
      {"the interface listing fails", failingList, ""},
      {"an address listing fails", failingAddresses, ""},
  };
  for (auto& c : cases) {
    // The board starts with a marker text, so that a write on the failing path would show.
    std::string server = c.server, board = "unchanged";
    EXPECT_FALSE(getServerAndBoardIP(c.host, server, board)) << c.name;
    EXPECT_EQ(server, c.server) << c.name;
    EXPECT_EQ(board, "unchanged") << c.name;
  }
}

TEST(SettleAddressesTest, AnswersGiveTheseAddresses) {
  const std::string question =
      "================\n"
      "Using 192.168.1.10 as server address and 192.168.1.24 as board address, confirm? (Y, n)\n"
      "================\n";
  const std::string prompts = "Enter server IP address: Enter board IP address: ";
  struct {
    const char* input;
    std::string serverip, boardip;
    std::string wantServer, wantBoard, wantOutput;
  } cases[] = {
      {"\n", "", "", "192.168.1.10", "192.168.1.24", question},
      {"", "", "", "192.168.1.10", "192.168.1.24", question},  // end of input accepts
      {"Y\n", "", "", "192.168.1.10", "192.168.1.24", question},
      {"yes\n", "", "", "192.168.1.10", "192.168.1.24", question},
      {"N\n", "", "", "192.168.1.10", "192.168.1.24", question},
      {"n\n10.1.1.1\n10.1.1.2\n", "", "", "10.1.1.1", "10.1.1.2", question + prompts},
      {"no\n\n\n", "", "", "192.168.1.10", "192.168.1.24", question + prompts},
      {"  nope  please\n 10.1.1.1 extra\n", "", "", "10.1.1.1", "192.168.1.24", question + prompts},
      // A board address alone is overwritten by discovery.
      {"\n", "", "10.9.9.9", "192.168.1.10", "192.168.1.24", question},
      // Both given: no question.
      {"", "10.0.0.1", "10.0.0.2", "10.0.0.1", "10.0.0.2",
       "Using user provided 10.0.0.1 as server address and 10.0.0.2 as board address\n"},
  };
  for (const auto& c : cases) {
    test::FakeTerminal terminal(c.input);
    FakeInterfaces host = homeHost();
    std::string server, board;
    EXPECT_TRUE(settleAddresses(host, terminal, c.serverip, c.boardip, server, board));
    EXPECT_EQ(server, c.wantServer) << c.input;
    EXPECT_EQ(board, c.wantBoard) << c.input;
    EXPECT_EQ(terminal.outText(), c.wantOutput) << c.input;
  }
}

TEST(SettleAddressesTest, AServerAddressGivenAloneIsTheOneDiscoveryPassesOver) {
  test::FakeTerminal terminal("\n");
  FakeInterfaces host = officeHost();
  std::string server, board;
  ASSERT_TRUE(settleAddresses(host, terminal, "10.0.0.5", "", server, board));
  EXPECT_EQ(server, "172.16.0.3");
  EXPECT_EQ(board, "172.16.0.24");
}

TEST(SettleAddressesTest, NoAddressAsksNothing) {
  test::FakeTerminal terminal("10.0.0.1\n");
  FakeInterfaces host = homeHost();
  host.listFails = true;
  std::string server, board;
  EXPECT_FALSE(settleAddresses(host, terminal, "", "", server, board));
  EXPECT_EQ(terminal.outText(), "");
}

}  // namespace
}  // namespace zel::flashing
