#include "driver/addresses.h"

#include <string>

#include <gtest/gtest.h>

#include "support/example_hosts.h"
#include "support/fake_platform.h"
#include "support/scripted_terminal.h"

namespace zel::driver {
namespace {

using test::FakeInterfaces;
using test::homeHost;
using test::officeHost;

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
    test::ScriptedTerminal terminal(c.input);
    FakeInterfaces host = homeHost();
    std::string server, board;
    EXPECT_TRUE(settleAddresses(host, terminal, c.serverip, c.boardip, server, board));
    EXPECT_EQ(server, c.wantServer) << c.input;
    EXPECT_EQ(board, c.wantBoard) << c.input;
    EXPECT_EQ(terminal.screen.text(), c.wantOutput) << c.input;
  }
}

TEST(SettleAddressesTest, AServerAddressGivenAloneIsTheOneDiscoveryPassesOver) {
  test::ScriptedTerminal terminal("\n");
  FakeInterfaces host = officeHost();
  std::string server, board;
  ASSERT_TRUE(settleAddresses(host, terminal, "10.0.0.5", "", server, board));
  EXPECT_EQ(server, "172.16.0.3");
  EXPECT_EQ(board, "172.16.0.24");
}

TEST(SettleAddressesTest, NoAddressAsksNothing) {
  test::ScriptedTerminal terminal("10.0.0.1\n");
  FakeInterfaces host = homeHost();
  host.listFails = true;
  std::string server, board;
  EXPECT_FALSE(settleAddresses(host, terminal, "", "", server, board));
  EXPECT_EQ(terminal.screen.text(), "");
}

}  // namespace
}  // namespace zel::driver
