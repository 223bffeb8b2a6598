/*
 * Runs chooseBoardPort on made-up port lists and checks both things it produces: the lines on the
 * terminal and the result. The result has three outcomes: a chosen port, success with no port when
 * the list is empty, and a failure with its text. A fake port source supplies the list or fails on
 * request, so the computer's own ports play no part. The last test checks acceptedBoardIds, which
 * tells a board's USB IDs from others, on its own.
 */
#include "driver/port_choice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/board.h"
#include "support/fake_platform.h"
#include "support/scripted_terminal.h"

namespace zel::driver {
namespace {

using platform::PortInfo;

// A USB port with its vendor and product ID, filled in by position. The serial number may stay
// empty, as for the board on COM3 below.
PortInfo usb(std::string name, std::string vid, std::string pid, std::string serial = "") {
  return {std::move(name), true, std::move(vid), std::move(pid), std::move(serial)};
}
PortInfo plain(std::string name) {
  return {std::move(name), false, "", "", ""};
}

TEST(PortChoiceTest, PortListsGiveTheseLinesAndThisChoice) {
  // No full stop at the end, because the system's advice decides how the sentence goes on: with
  // kLinuxAdvice the rows add ".", with kWindowsAdvice the next test expects ", and that Windows
  // has a driver for it".
  const std::string lookedFor =
      "A Zel board's port has the USB ID 7f5a:8c11, 7f5a:0c11, 7f5a:8c21, 7f5a:0c21, 7f5b:8c11 or "
      "7f5b:0c11.\n"
      "Check that the board is connected by a USB data cable (a charge-only cable shows no port) "
      "and has power";
  // A board without a serial number, a port that is not USB, a board with the serial number ZEL2,
  // and a USB device that is no board. Without -port the first board in list order, COM3, is
  // taken; "X" finds COM9, which is then refused for its ID.
  const std::vector<PortInfo> twoBoards = {usb("COM3", "7f5b", "0c11"), plain("COM1"),
                                           usb("COM4", "7f5a", "8c11", "ZEL2"),
                                           usb("COM9", "1234", "5678", "X")};
  struct {
    const char* name;
    std::vector<PortInfo> ports;
    std::string wanted;  // -port
    std::string lines;
    std::optional<std::string> chosen;  // the chosen port's name and serial; nullopt: no port
    std::string fatal;                  // non-empty: the failure's text, the run's fatal stop
  } cases[] = {
      {"no ports at all", {}, "", "No serial ports found!\n", std::nullopt, ""},
      {"a board after a non-USB port",
       {plain("/dev/ttyS0"), usb("/dev/ttyACM0", "7f5a", "8c21", "ZEL123")},
       "",
       "Found port: /dev/ttyACM0\nUSB ID     7f5a:8c21\nUSB serial ZEL123\nUsing it\n",
       "/dev/ttyACM0 ZEL123",
       ""},
      {"the first of two boards; the other is listed after it, and how to take it", twoBoards, "",
       "Found port: COM3\nUSB ID     7f5b:0c11\nUSB serial \nUsing it\n"
       "Found port: COM4\nUSB ID     7f5a:8c11\nUSB serial ZEL2\n"
       "2 Zel boards are plugged in; zelflash updates the one on COM3. To update another, name "
       "its port or its USB serial number: zelflash -port ZEL2\n",
       "COM3 ", ""},
      {"the other board by its USB serial number", twoBoards, "ZEL2",
       "Found port: COM4\nUSB ID     7f5a:8c11\nUSB serial ZEL2\nUsing it\n", "COM4 ZEL2", ""},
      {"a board by its port's name", twoBoards, "COM3",
       "Found port: COM3\nUSB ID     7f5b:0c11\nUSB serial \nUsing it\n", "COM3 ", ""},
      {"a port that is not there", twoBoards, "COM7", "", "",
       "No serial port COM7 (-port names a port or a USB serial number); the serial ports here: "
       "COM3 (USB ID 7f5b:0c11), COM1 (not USB), COM4 (USB ID 7f5a:8c11), COM9 (USB ID "
       "1234:5678)"},
      {"a port that is no board's", twoBoards, "X", "", "",
       "The serial port COM9 is not a Zel board's: COM9 (USB ID 1234:5678); a Zel board's port has "
       "the USB ID 7f5a:8c11, 7f5a:0c11, 7f5a:8c21, 7f5a:0c21, 7f5b:8c11 or 7f5b:0c11"},
      {"other USB devices are listed, then the fatal stop with what was seen and looked for",
       {usb("COM1", "1234", "5678", "A"), plain("COM2"), usb("COM5", "7f5b", "8c21", "B")},
       "",
       "Found port: COM1\nUSB ID     1234:5678\nUSB serial A\n"
       "Found port: COM5\nUSB ID     7f5b:8c21\nUSB serial B\n",
       "",
       "No serial port suitable for updating Zel\nThe serial ports here: COM1 (USB ID 1234:5678), "
       "COM2 (not USB), COM5 (USB ID 7f5b:8c21).\n" +
           lookedFor + "."},
      {"only non-USB ports",
       {plain("COM1")},
       "",
       "",
       "",
       "No serial port suitable for updating Zel\nThe serial ports here: COM1 (not USB).\n" +
           lookedFor + "."},
  };
  for (const auto& c : cases) {
    test::ScriptedTerminal terminal;
    test::FakeSerialPorts ports;
    ports.ports = c.ports;
    const auto chosen =
        chooseBoardPort(ports, terminal.out(), "Zel", c.wanted, platform::kLinuxAdvice);
    if (!c.fatal.empty()) {
      ASSERT_FALSE(chosen) << c.name;
      EXPECT_EQ(chosen.error().text(), c.fatal) << c.name;
    } else {
      ASSERT_TRUE(chosen) << c.name;
      // chosen-> reaches the optional inside the result; transform turns a port into its name and
      // serial number and leaves nullopt as it is. The blank is added without a serial number too,
      // hence "COM3 " in the table.
      EXPECT_EQ(chosen->transform([](const PortInfo& p) { return p.name + " " + p.serialNumber; }),
                c.chosen)
          << c.name;
    }
    // Checked after a failure too: without -port the USB ports seen are printed before the fatal
    // stop, while a -port that fits no board prints nothing.
    EXPECT_EQ(terminal.screen.text(), c.lines) << c.name;
  }
}

// What to check about the port, beyond the cable and the power, is the system's: on Windows its
// driver.
TEST(PortChoiceTest, NoBoardsPortNamesWhatToCheckOnThisSystem) {
  test::ScriptedTerminal terminal;
  test::FakeSerialPorts ports;
  ports.ports = {plain("COM1")};
  const auto chosen = chooseBoardPort(ports, terminal.out(), "Zel", "", platform::kWindowsAdvice);
  ASSERT_FALSE(chosen);
  EXPECT_THAT(chosen.error().text(),
              ::testing::EndsWith("has power, and that Windows has a driver for it (Device "
                                  "Manager, \"Ports (COM & LPT)\")."));
}

TEST(PortChoiceTest, AFailedListingFailsWithItsText) {
  test::ScriptedTerminal terminal;
  test::FakeSerialPorts ports;
  ports.listFails = true;
  // Not the same as an empty list: with no ports the result is a success that holds no port, while
  // a listing that fails gives an error.
  const auto chosen = chooseBoardPort(ports, terminal.out(), "Zel");
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().text(), "Error while enumerating serial ports: permission denied");
}

// IDs are accepted as pairs of text: 7f5b and 8c21 each belong to an accepted pair, yet 7f5b:8c21
// is refused. Upper case and a leading zero are refused as well, so a port list has to give the
// digits in lower case and unpadded.
TEST(BoardTest, OnlyTheExactPairsAreAccepted) {
  struct {
    const char* vid;
    const char* pid;
    bool accepted;
  } cases[] = {
      {"7f5a", "8c11", true},  {"7f5a", "0c11", true},   {"7f5a", "8c21", true},
      {"7f5a", "0c21", true},  {"7f5b", "8c11", true},   {"7f5b", "0c11", true},
      {"7f5b", "8c21", false}, {"7f5b", "0c21", false},  {"7F5A", "8c11", false},
      {"7f5a", "8C11", false}, {"07f5a", "8c11", false}, {"7f5", "8c11", false},
      {"7f5a", "", false},     {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(acceptedBoardIds(c.vid, c.pid), c.accepted) << c.vid << ":" << c.pid;
  }
}

}  // namespace
}  // namespace zel::driver
