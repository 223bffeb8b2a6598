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

// The answers to the question and its prompts give these addresses. A typed address goes into the
// board's commands: one that is no dotted quad is refused in a line that names it and says why,
// and the same prompt comes again. The end of the input keeps the address shown, as an empty
// answer does.
TEST(SettleAddressesTest, AnswersGiveTheseAddresses) {
  const std::string question =
      "================\n"
      "Using 192.168.1.10 as server address and 192.168.1.24 as board address, confirm? (Y, n)\n"
      "================\n";
  const std::string server = "Enter server IP address: ";
  const std::string board = "Enter board IP address: ";
  const std::string prompts = server + board;
  const struct {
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
      // Typed addresses that are no dotted quads.
      {"n\n192.168.1.10;reset\n10.1.1.1\n\n", "", "", "10.1.1.1", "192.168.1.24",
       question + server +
           "192.168.1.10;reset is not an IPv4 address: \";\" is neither a digit nor a dot\n" +
           server + board},
      {"n\n\n192.168.001.024\n300.1.1.1\n10.1.1.2\n", "", "", "192.168.1.10", "10.1.1.2",
       question + server + board +
           "192.168.001.024 is not an IPv4 address: \"001\" has a leading zero\n" + board +
           "300.1.1.1 is not an IPv4 address: \"300\" is more than 255\n" + board},
      // The input ends after a refused answer: the shown addresses stay.
      {"n\n10.1.1\n", "", "", "192.168.1.10", "192.168.1.24",
       question + server + "10.1.1 is not an IPv4 address: it has 3 numbers, not 4\n" + server +
           board},
  };
  for (const auto& c : cases) {
    test::ScriptedTerminal terminal(c.input);
    FakeInterfaces host = homeHost();
    std::string serverIp, boardIp;
    EXPECT_TRUE(settleAddresses(host, terminal, c.serverip, c.boardip, serverIp, boardIp));
    EXPECT_EQ(serverIp, c.wantServer) << c.input;
    EXPECT_EQ(boardIp, c.wantBoard) << c.input;
    EXPECT_EQ(terminal.screen.text(), c.wantOutput) << c.input;
  }
}

TEST(AddressProblemTest, SaysWhyATextIsNoDottedQuad) {
  const struct {
    std::string text;
    const char* why;  // nullptr: a dotted quad
  } cases[] = {
      {"192.168.1.10", nullptr},
      {"0.0.0.0", nullptr},
      {"255.255.255.255", nullptr},
      {"", "it is empty"},
      {"192.168.1.10;reset", "\";\" is neither a digit nor a dot"},
      {"192.168.1.1O", "\"O\" is neither a digit nor a dot"},
      {"192.168.1.10\n", "it holds the character 0x0a, neither a digit nor a dot"},
      {"1.2.3", "it has 3 numbers, not 4"},
      {"1.2.3.4.5", "it has 5 numbers, not 4"},
      {"1..3.4", "a number is missing between its dots"},
      {"1.2.3.", "a number is missing between its dots"},
      {"01.2.3.4", "\"01\" has a leading zero"},
      {"1.2.3.00", "\"00\" has a leading zero"},
      {"1.2.3.256", "\"256\" is more than 255"},
      {"1.2.3.99999999999999999999", "\"99999999999999999999\" is more than 255"},
  };
  for (const auto& c : cases) {
    auto why = addressProblem(c.text);
    if (c.why == nullptr) {
      EXPECT_FALSE(why) << c.text << ": " << *why;
    } else {
      EXPECT_EQ(why.value_or("a dotted quad"), c.why) << c.text;
    }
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
