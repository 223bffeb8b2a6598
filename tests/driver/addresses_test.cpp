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
      // A board address given alone is kept, and the server's found.
      {"\n", "", "10.9.9.9", "192.168.1.10", "10.9.9.9",
       "================\n"
       "Using 192.168.1.10 as server address and 10.9.9.9 as board address, confirm? (Y, n)\n"
       "================\n"},
      // A server address given alone is the server's, and the board's is formed from it.
      {"\n", "10.7.7.7", "", "10.7.7.7", "10.7.7.24",
       "================\n"
       "Using 10.7.7.7 as server address and 10.7.7.24 as board address, confirm? (Y, n)\n"
       "================\n"},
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
    EXPECT_EQ(settleAddresses(host, terminal, c.serverip, c.boardip, serverIp, boardIp),
              Settled::yes)
        << c.input;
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

// A server address given alone is used as it is, even where discovery would pick another of the
// computer's addresses first; the board's is formed from it, and the question still comes.
TEST(SettleAddressesTest, AServerAddressGivenAloneIsTheServers) {
  test::ScriptedTerminal terminal("\n");
  FakeInterfaces host = officeHost();
  std::string server, board;
  ASSERT_EQ(settleAddresses(host, terminal, "172.16.0.3", "", server, board), Settled::yes);
  EXPECT_EQ(server, "172.16.0.3");
  EXPECT_EQ(board, "172.16.0.24");
  EXPECT_EQ(terminal.screen.text(),
            "================\n"
            "Using 172.16.0.3 as server address and 172.16.0.24 as board address, confirm? (Y, n)\n"
            "================\n");
}

// One address for both the server and the board is refused by name, and the same prompt comes
// again: the question when it showed both the same, the board's prompt when the answer there
// (or Enter, keeping the one shown) is the server's. When the input ends with the two the same,
// nothing is settled.
TEST(SettleAddressesTest, TheSameAddressForServerAndBoardIsAskedAgain) {
  const auto questionFor = [](const std::string& server, const std::string& board) {
    return "================\nUsing " + server + " as server address and " + board +
           " as board address, confirm? (Y, n)\n================\n";
  };
  const std::string refusedTen =
      "192.168.1.10 cannot be both the server address and the board address: the board needs an "
      "address of its own\n";
  const std::string boardPrompt = "Enter board IP address: ";
  const struct {
    const char* name;
    std::string boardip;
    const char* input;
    Settled settled;
    std::string wantBoard, wantOutput;
  } cases[] = {
      {"typed at the board's prompt", "", "n\n\n192.168.1.10\n192.168.1.30\n", Settled::yes,
       "192.168.1.30",
       questionFor("192.168.1.10", "192.168.1.24") + "Enter server IP address: " + boardPrompt +
           refusedTen + boardPrompt},
      {"shown so, accepted, then corrected", "192.168.1.10", "\nn\n\n192.168.1.31\n", Settled::yes,
       "192.168.1.31",
       questionFor("192.168.1.10", "192.168.1.10") + refusedTen +
           questionFor("192.168.1.10", "192.168.1.10") + "Enter server IP address: " + boardPrompt},
      {"shown so, and the input ends", "192.168.1.10", "", Settled::sameAddress, "192.168.1.10",
       questionFor("192.168.1.10", "192.168.1.10") + refusedTen},
      {"kept at the board's prompt as the input ends", "192.168.1.10", "n\n\n",
       Settled::sameAddress, "192.168.1.10",
       questionFor("192.168.1.10", "192.168.1.10") + "Enter server IP address: " + boardPrompt +
           refusedTen},
  };
  for (const auto& c : cases) {
    test::ScriptedTerminal terminal(c.input);
    FakeInterfaces host = homeHost();
    std::string server, board;
    EXPECT_EQ(settleAddresses(host, terminal, "", c.boardip, server, board), c.settled) << c.name;
    EXPECT_EQ(server, "192.168.1.10") << c.name;
    EXPECT_EQ(board, c.wantBoard) << c.name;
    EXPECT_EQ(terminal.screen.text(), c.wantOutput) << c.name;
  }
  // Both given alike: nothing asked.
  test::ScriptedTerminal terminal("");
  FakeInterfaces host = homeHost();
  std::string server, board;
  EXPECT_EQ(settleAddresses(host, terminal, "10.0.0.1", "10.0.0.1", server, board),
            Settled::sameAddress);
  EXPECT_EQ(terminal.screen.text(), "");
}

TEST(SettleAddressesTest, NoAddressAsksNothing) {
  test::ScriptedTerminal terminal("10.0.0.1\n");
  FakeInterfaces host = homeHost();
  host.listFails = true;
  std::string server, board;
  EXPECT_EQ(settleAddresses(host, terminal, "", "", server, board), Settled::noAddress);
  EXPECT_EQ(terminal.screen.text(), "");
}

}  // namespace
}  // namespace zel::driver
