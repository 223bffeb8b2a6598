// The update sequence's own ends, run in process on platform doubles.
#include "driver/run.h"

#include <asio/ip/udp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_platform.h"
#include "support/matchers.h"
#include "support/program_folder.h"
#include "support/scripted_terminal.h"

namespace zel::driver {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// A run on doubles: the program's files in a folder of its own, no serial port unless a test adds
// one, a host with one address, and a file server on an ephemeral loopback port.
struct Update {
  test::ProgramFolder folder;
  test::ScriptedTerminal terminal{"\n"};
  test::FakeSerialPorts serial;
  test::NoProcesses processes;
  test::FakeInterfaces interfaces;
  test::FakeFirewall firewall;
  platform::Platform platform{.serial = serial,
                              .processes = processes,
                              .interfaces = interfaces,
                              .terminal = terminal,
                              .firewall = firewall,
                              .execDir = folder.path(),
                              .tftpListen = "127.0.0.1:0"};

  Update() {
    interfaces.entries = {{{"eth0", true, false}, {test::address("192.168.1.10/24")}, false}};
  }
  int operator()(std::vector<std::string> args) { return run(args, platform); }
};

TEST(RunTest, NoSerialPortAtAllEndsWithStatus1) {
  Update r;
  EXPECT_EQ(r({"-serverip", "127.0.0.1", "-boardip", "127.0.0.24"}), 1);
  EXPECT_EQ(r.terminal.screen.text(),
            "Using user provided 127.0.0.1 as server address and 127.0.0.24 as board address\n"
            "No serial ports found!\n");
  EXPECT_EQ(r.terminal.errors.text(), "");
}

TEST(RunTest, NoBoardAmongThePortsIsAFatalStopNamingTheBoard) {
  Update r;
  r.serial.ports = {{"COM5", true, "7f5b", "8c21", "X"}};
  EXPECT_EQ(r({"-board=Kite"}), 1);
  EXPECT_THAT(r.terminal.screen.text(),
              EndsWith("================\n"
                       "Found port: COM5\nUSB ID     7f5b:8c21\nUSB serial X\n"));
  EXPECT_THAT(r.terminal.errors.text(),
              test::FullyMatches("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                 "No serial port suitable for updating Kite\n"
                                 "The serial ports here: COM5 \\(USB ID 7f5b:8c21\\)\\.\n"
                                 "A Kite board's port has the USB ID [^\n]*\n"
                                 "Check that the board is connected [^\n]*\n"));
}

TEST(RunTest, NoAddressOnThisComputerEndsWithStatus1OnStandardOutput) {
  Update r;
  r.interfaces.entries.clear();
  EXPECT_EQ(r({}), 1);
  EXPECT_EQ(r.terminal.screen.text(),
            "Could not get your IP address, check your network connection\n");
  EXPECT_EQ(r.terminal.errors.text(), "");
}

TEST(RunTest, ATakenTftpPortStopsTheRunBeforeAnythingElse) {
  asio::io_context io;
  asio::ip::udp::socket taken(io, {asio::ip::address_v4::loopback(), 0});

  Update r;
  r.platform.tftpListen = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  EXPECT_EQ(r({"-serverip", "127.0.0.1", "-boardip", "127.0.0.24"}), 1);
  EXPECT_EQ(r.terminal.screen.text(), "");
  // What to do, by the cause: the port is held. The failure's own text stands on a line of its
  // own.
  EXPECT_THAT(
      r.terminal.errors.text(),
      test::FullyMatches("[0-9/]{10} [0-9:]{8} Can't spawn tftp server: another program is "
                         "using UDP port [0-9]+ \\(a TFTP server\\?\\): close it\n[^\n]+\n"));
}

// The firewall's answer before the file server starts: a hint on standard error when the board's
// requests may be turned away, nothing when they are let in; standard output is the same either
// way. (firewall_hint_test.cpp has every kind of hint.)
TEST(RunTest, AFirewallThatMayBlockTheBoardsRequestsGivesAHintOnStandardError) {
  const platform::FirewallProfile on{.type = platform::kProfilePublic};
  const platform::FirewallRule readmeRule{
      .name = "zelflash TFTP", .protocol = platform::kProtocolUdp, .localPorts = "69"};
  const struct {
    const char* name;
    std::vector<platform::FirewallRule> rules;
    std::string err;
  } cases[] = {
      {"no rule",
       {},
       "hint: the Windows Firewall may block the board's requests to UDP port 69.\n"
       "hint: allow them once, in a console run as administrator:\n"
       "hint:   netsh advfirewall firewall add rule name=\"zelflash TFTP\" dir=in action=allow "
       "protocol=UDP localport=69\n"},
      {"the README's rule", {readmeRule}, ""},
  };
  for (const auto& c : cases) {
    Update r;
    r.firewall.isAvailable = true;
    r.firewall.answer = platform::FirewallState{.activeProfiles = {on}, .rules = c.rules};
    EXPECT_EQ(r({"-serverip", "127.0.0.1", "-boardip", "127.0.0.24"}), 1) << c.name;
    EXPECT_EQ(r.firewall.questions, 1) << c.name;
    EXPECT_EQ(r.terminal.screen.text(),
              "Using user provided 127.0.0.1 as server address and 127.0.0.24 as board address\n"
              "No serial ports found!\n")
        << c.name;
    EXPECT_EQ(r.terminal.errors.text(), c.err) << c.name;
  }
}

// The hint comes before the file server is tried; where there is no firewall to ask (Linux,
// macOS) it is not asked at all.
TEST(RunTest, TheFirewallHintComesBeforeTheFileServersFailure) {
  asio::io_context io;
  asio::ip::udp::socket taken(io, {asio::ip::address_v4::loopback(), 0});
  for (bool available : {true, false}) {
    Update r;
    r.firewall.isAvailable = available;
    r.firewall.answer = platform::FirewallState{.activeProfiles = {{}}};
    r.platform.tftpListen = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    EXPECT_EQ(r({"-serverip", "127.0.0.1", "-boardip", "127.0.0.24"}), 1);
    EXPECT_EQ(r.firewall.questions, available ? 1 : 0);
    EXPECT_THAT(r.terminal.errors.text(),
                test::FullyMatches(std::string(available ? "(hint: [^\n]*\n){3}" : "") +
                                   "[0-9/]{10} [0-9:]{8} Can't spawn tftp server[^\n]*\n[^\n]+\n"));
  }
}

// The files are checked right after the command line: a spoilt one stops the run before the file
// server is tried (the TFTP port here is taken), before the addresses and before the port list.
TEST(RunTest, ASpoiltFileStopsTheRunBeforeTheFileServerAndTheAddresses) {
  asio::io_context io;
  asio::ip::udp::socket taken(io, {asio::ip::address_v4::loopback(), 0});
  for (const char* args : {"given", "discovered"}) {
    Update r;
    r.serial.ports = {{"COM5", true, "7f5b", "8c21", "X"}};
    r.firewall.isAvailable = true;
    r.platform.tftpListen = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    std::filesystem::remove(r.folder.configuration());
    const std::vector<std::string> given = {"-serverip", "127.0.0.1", "-boardip", "127.0.0.24"};
    EXPECT_EQ(r(args == std::string("given") ? given : std::vector<std::string>{}), 1) << args;
    EXPECT_EQ(r.terminal.screen.text(), "") << args;
    EXPECT_EQ(r.firewall.questions, 0) << args;
    EXPECT_THAT(
        r.terminal.errors.text(),
        test::FullyMatches("[0-9/]{10} [0-9:]{8} avrdude's configuration file "
                           "[^\n]*[/\\\\]avr[/\\\\]etc[/\\\\]avrdude\\.conf not found: [^\n]*\n"))
        << args;
  }
}

TEST(RunTest, ABadCommandLineEndsWithStatus2AndTheUsage) {
  Update r;
  EXPECT_EQ(r({"-bl=maybe"}), 2);
  EXPECT_EQ(r.terminal.screen.text(), "");
  EXPECT_THAT(r.terminal.errors.text(), HasSubstr("invalid boolean value \"maybe\" for -bl"));
  EXPECT_THAT(r.terminal.errors.text(), HasSubstr("Usage of zelflash:\n"));
}

// The exit status of every way out that the doubles reach: 1 for an update that cannot be done,
// 2 for the command line. (The update done, failed on the board or left half written: the
// simulated board's table in e2e/update_test.cpp; an interruption: the platform's tests.)
TEST(RunTest, ExitStatusTellsTheOutcome) {
  asio::io_context io;
  asio::ip::udp::socket taken(io, {asio::ip::address_v4::loopback(), 0});
  enum Host { kNoPort, kNoAddress, kOtherPort, kPortTaken };
  const std::vector<std::string> given = {"-serverip", "127.0.0.1", "-boardip", "127.0.0.24"};
  const struct {
    const char* name;
    Host host;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"no serial port at all", kNoPort, given, kStatusFailed},
      {"no board among the ports", kOtherPort, given, kStatusFailed},
      {"no address on this computer", kNoAddress, {}, kStatusFailed},
      {"UDP port 69 taken", kPortTaken, given, kStatusFailed},
      {"one address for both", kNoPort, {"-serverip=10.0.0.1", "-boardip=10.0.0.1"}, kStatusFailed},
      {"a bad value", kNoPort, {"-bl=maybe"}, kStatusUsage},
      {"an unknown option", kNoPort, {"-x"}, kStatusUsage},
      {"help", kNoPort, {"-h"}, kStatusUsage},
  };
  for (const auto& c : cases) {
    Update r;
    if (c.host == kNoAddress) {
      r.interfaces.entries.clear();
    }
    if (c.host == kOtherPort) {
      r.serial.ports = {{"COM5", true, "7f5b", "8c21", "X"}};
    }
    if (c.host == kPortTaken) {
      r.platform.tftpListen = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    }
    EXPECT_EQ(r(c.args), c.status) << c.name << "\n"
                                   << r.terminal.screen.text() << r.terminal.errors.text();
  }
}

// Every way out of a run, in a console window that closes with the program and in one that does
// not: the prompt is the last thing written, and only the first kind waits.
TEST(RunTest, AWindowThatClosesAtExitWaitsForAKeyOnEveryWayOut) {
  enum Host { kNoPort, kNoAddress, kOtherPort };
  static const struct {
    const char* name;
    int status;
    Host host;
    std::vector<std::string> args;
  } cases[] = {
      {"no serial port at all", 1, kNoPort, {"-serverip", "127.0.0.1", "-boardip", "127.0.0.24"}},
      {"a fatal stop", 1, kOtherPort, {"-board=Kite"}},
      {"the discovery's exit", 1, kNoAddress, {}},
      {"a bad command line", 2, kNoPort, {"-bl=maybe"}},
  };
  const std::string prompt = "Press any key to close this window";
  for (const auto& c : cases) {
    std::string out[2];
    for (bool closes : {false, true}) {
      Update r;
      r.terminal.windowClosesAtExit = closes;
      if (c.host == kNoAddress) {
        r.interfaces.entries.clear();
      }
      if (c.host == kOtherPort) {
        r.serial.ports = {{"COM5", true, "7f5b", "8c21", "X"}};
      }
      EXPECT_EQ(r(c.args), c.status) << c.name;
      auto waits = r.terminal.keyWaits();
      ASSERT_EQ(waits.size(), closes ? 1u : 0u) << c.name;
      out[closes] = r.terminal.screen.text();
      EXPECT_THAT(r.terminal.errors.text(), Not(HasSubstr(prompt))) << c.name;
      if (closes) {
        EXPECT_EQ(waits[0].out, r.terminal.screen.text()) << c.name;
        EXPECT_EQ(waits[0].err, r.terminal.errors.text()) << c.name;
      }
    }
    EXPECT_EQ(out[true], out[false] + prompt) << c.name;
  }
}

}  // namespace
}  // namespace zel::driver
