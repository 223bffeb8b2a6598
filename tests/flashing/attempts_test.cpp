#include "flashing/attempts.h"

#include <algorithm>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "flashing/attempt_fixture.h"

namespace zel::flashing {
namespace {

class AttemptsTest : public test::FlashFixture {
 protected:
  // One attempt on a board with the installed bootloader at its Linux shell, up to the system
  // image's write, with the board addresses of `server`.
  void installedUpToSystemImage(const std::string& server, const std::string& ip) {
    exp.then(replies::linuxShell());
    exp.then(replies::installedBanner());
    exp.then(replies::prompt("kestrel"));
    exp.then(replies::addressesSet(server, ip, "kestrel"));
  }
  // The attempt fails where the saved environment lacks the board name.
  void noBoardName() { exp.then("printenv board\r\n## Error: \"board\" not defined\r\nkestrel> "); }
  void systemWritten() {
    exp.then(replies::systemWritten("Zel", kSystemImageName, kSystemImageSize, kSystemImageCrc));
  }

  // Whether the console opens afterwards, as the driver decides it.
  bool run(bool interactive, FlashRecord start = {}) {
    outcome = runFlashingAttempts(exp, settings(), interactive, host, std::move(start));
    return interactive || (outcome.end == AttemptsOutcome::End::failed && !outcome.halfWritten());
  }

  AttemptsOutcome outcome;
};

TEST_F(AttemptsTest, SuccessPrintsTheClosingMessageAndWaits) {
  installedUpToSystemImage("10.0.0.5", "10.0.0.24");
  systemWritten();

  EXPECT_FALSE(run(/*interactive=*/false)) << "no console";

  EXPECT_EQ(lines().back(), "All done! Enjoy your updated Zel");
  EXPECT_THAT(pauses, ElementsAre(1s, 2s, 10s));
}

TEST_F(AttemptsTest, InteractiveSuccessGoesToTheConsoleAtOnce) {
  boardName = "Kite";
  installedUpToSystemImage("10.0.0.5", "10.0.0.24");
  exp.then(replies::systemWritten("Kite", kSystemImageName, kSystemImageSize, kSystemImageCrc));

  EXPECT_TRUE(run(/*interactive=*/true));

  EXPECT_EQ(lines().back(), "All done! Enjoy your updated Kite");
  EXPECT_THAT(pauses, ElementsAre(1s, 2s)) << "no closing wait";
}

TEST_F(AttemptsTest, FailedAttemptIsReportedAndRepeatedOnTheNextAddress) {
  installedUpToSystemImage("10.0.0.5", "10.0.0.24");
  noBoardName();
  installedUpToSystemImage("172.16.0.3", "172.16.0.24");
  systemWritten();
  std::vector<std::string> told;
  host.onBoardAddress = [&](const std::string& moved) { told.push_back(moved); };

  EXPECT_FALSE(run(/*interactive=*/false));

  EXPECT_THAT(told, ElementsAre("172.16.0.24")) << "the file server hears of the board's move";
  const std::vector<std::string> attempt = {"Rebooting the board", "Using stop command: hover",
                                            "Got shell: kestrel", "Setting up IP addresses",
                                            "Flashing sysupgrade image"};
  std::vector<std::string> expected = attempt;
  // The failed attempt's text (the board's CR LF ending each line) and a line break, then the
  // error.
  for (const char* line : {"printenv board", "## Error: \"board\" not defined", "kestrel> ",
                           "expect: timer expired after 90 seconds"}) {
    expected.emplace_back(line);
  }
  expected.insert(expected.end(), attempt.begin(), attempt.end());
  expected.emplace_back("All done! Enjoy your updated Zel");
  EXPECT_EQ(lines(), expected);
  ASSERT_EQ(exp.batches().size(), 12u);
  EXPECT_EQ(exp.batches()[8].steps[0].text, "setenv serverip 172.16.0.3\n")
      << "the second attempt's addresses moved on";
  EXPECT_EQ(exp.batches()[8].steps[4].text, "setenv ipaddr 172.16.0.24\n");
}

TEST_F(AttemptsTest, FourFailuresReportThreeThenTheLastAsTheFailureAndOpenTheConsole) {
  const std::pair<const char*, const char*> addresses[] = {{"10.0.0.5", "10.0.0.24"},
                                                           {"172.16.0.3", "172.16.0.24"},
                                                           {"10.0.0.5", "10.0.0.24"},
                                                           {"172.16.0.3", "172.16.0.24"}};
  for (const auto& [server, ip] : addresses) {
    installedUpToSystemImage(server, ip);
    noBoardName();
  }
  Output together(printedText);
  host.err = &together;

  EXPECT_TRUE(run(/*interactive=*/false)) << "the console opens even without -i";

  const auto printed = lines();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), "expect: timer expired after 90 seconds"),
            3);
  // The fourth failure is the run's: the step, the cause and the board's last line.
  const std::string failure =
      "attempt 4 of 4 failed at \"printenv board\": expect: timer expired after 90 seconds";
  EXPECT_EQ(outcome.failure, failure);
  EXPECT_EQ(std::vector<std::string>(printed.end() - 3, printed.end()),
            (std::vector<std::string>{"Flashing sysupgrade image", "The update failed: " + failure,
                                      "The board's last line: \"kestrel>\""}));
  EXPECT_EQ(std::count(printed.begin(), printed.end(), "Rebooting the board"), 4);
  EXPECT_EQ(exp.batches().size(), 20u);
  // Without -i the closing wait of 10 s comes after four failures too, once the last attempt
  // has ended, and the console follows it.
  EXPECT_EQ(pauses.back(), 10s);
  EXPECT_EQ(pausedAfterLines.back(), printed.size());
  EXPECT_EQ(pausedAfterBatches.back(), 20u);
}

// Once a bootloader write has read back whole, no later attempt of the run writes it again,
// although the first found an old bootloader (or -bl asked for it).
TEST_F(AttemptsTest, BootloaderWrittenWholeIsNotWrittenAgainByALaterAttempt) {
  for (const bool old : {true, false}) {
    exp = test::ScriptedExpecter();
    printedText.str("");
    replaceBootloader = !old;
    const std::string first = old ? "ab12" : "kestrel";
    // First attempt: the bootloader is written, then the system image fails.
    exp.then(replies::linuxShell());
    exp.then(old ? replies::oldBanner() : replies::installedBanner());
    exp.then(replies::prompt(first));
    exp.then(replies::addressesSet("10.0.0.5", "10.0.0.24", first));
    exp.then(replies::bootloaderWritten(first, kBootloaderName, kBootloaderSize, kBootloaderCrc));
    exp.then(replies::installedBanner());
    exp.then(replies::installedBoardNameSaved("Zel"));
    exp.then(replies::addressesSet("10.0.0.5", "10.0.0.24", "kestrel"));
    noBoardName();
    // Second attempt: no shell prompt after the Ctrl-C nor after an empty line, so the button;
    // the installed bootloader is left alone.
    exp.then("");
    exp.then("");
    exp.then(replies::installedBanner());
    exp.then(replies::prompt("kestrel"));
    exp.then(replies::addressesSet("172.16.0.3", "172.16.0.24", "kestrel"));
    systemWritten();

    EXPECT_FALSE(run(/*interactive=*/false)) << old;

    const auto printed = lines();
    EXPECT_EQ(std::count(printed.begin(), printed.end(), "Flashing Bootloader"), 1) << old;
    EXPECT_EQ(printed.back(), "All done! Enjoy your updated Zel") << old;
    EXPECT_TRUE(outcome.flash.bootloaderReplaced()) << old;
  }
}

// A dead ping at a board found at the installed bootloader's prompt fails that attempt; the
// bootloader was only read back, so nothing speaks of it being half-written, and the next attempt
// goes on from the prompt.
TEST_F(AttemptsTest, DeadPingAtThePromptIsNoHalfWrittenBootloader) {
  const std::string whole =
      replies::flashChecked("kestrel", 0x9f000000, kBootloaderSize, kBootloaderCrc);
  exp.then("\r\nkestrel> ");
  exp.then(whole);
  for (const auto& [server, ip] : {std::pair{"10.0.0.5", "10.0.0.24"},
                                   {"172.16.0.3", "172.16.0.24"},
                                   {"10.0.0.5", "10.0.0.24"},
                                   {"172.16.0.3", "172.16.0.24"}}) {
    exp.then(replies::pingFails(server, ip, "kestrel"));
  }
  exp.then("\r\nkestrel> ");
  exp.then(whole);
  exp.then(replies::addressesSet("172.16.0.3", "172.16.0.24", "kestrel"));
  systemWritten();

  EXPECT_FALSE(run(/*interactive=*/false));

  EXPECT_EQ(outcome.end, AttemptsOutcome::End::updated);
  EXPECT_FALSE(outcome.halfWritten());
  for (const std::string& line : lines()) {
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("writing the bootloader again")));
  }
  EXPECT_THAT(exp.sent(), ::testing::Not(::testing::Contains("erase 0x9f000000 +0x40000\n")));
}

// A system image that reads back wrong leaves the bootloader region whole and the board at its
// prompt: the next attempt reads the bootloader back there and goes on from that prompt, with no
// bootloader write and no call for the button.
TEST_F(AttemptsTest, SystemImageReadBackMismatchIsRepeatedFromThePromptItLeaves) {
  installedUpToSystemImage("10.0.0.5", "10.0.0.24");
  auto differs = replies::systemWritten("Zel", kSystemImageName, kSystemImageSize, 0xdeadbeef);
  differs.pop_back();  // no reset goes out
  exp.then(differs);
  exp.then("\r\nkestrel> ");  // the next attempt's line feed, at that prompt
  exp.then(replies::flashChecked("kestrel", 0x9f000000, kBootloaderSize, kBootloaderCrc));
  exp.then(replies::addressesSet("172.16.0.3", "172.16.0.24", "kestrel"));
  systemWritten();

  EXPECT_FALSE(run(/*interactive=*/false));

  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "Rebooting the board",
                         "Using stop command: hover",
                         "Got shell: kestrel",
                         "Setting up IP addresses",
                         "Flashing sysupgrade image",
                         "crc32 0x9f050000 0x6a0004",
                         "CRC32 for 9f050000 ... 9f6f0003 ==> deadbeef",
                         "the system image read back from flash does not match " +
                             kSystemImageName + ": CRC-32 deadbeef, the file's 5e6f7a8b",
                         "The board waits at its bootloader prompt kestrel>; going on from there.",
                         "Got shell: kestrel",
                         "Setting up IP addresses",
                         "Flashing sysupgrade image",
                         "All done! Enjoy your updated Zel",
                     }));
  EXPECT_EQ(std::count(exp.sent().begin(), exp.sent().end(), "reboot -f\n"), 1);
  EXPECT_EQ(std::count(exp.sent().begin(), exp.sent().end(), "reset\n"), 1) << "into the system";
  EXPECT_EQ(exp.batches().size(), 12u) << "with the bootloader's read-back at the prompt";
  EXPECT_THAT(pauses, ElementsAre(1s, 2s, 1s, 2s, 10s));
}

// A bootloader that reads back wrong may leave the board with no bootloader but the one in its
// memory: the next attempt writes it again from that prompt, on the same addresses, and the
// first reset follows the read-back that matched.
TEST_F(AttemptsTest, BootloaderReadBackMismatchIsWrittenAgainFromItsPrompt) {
  exp.then(replies::linuxShell());
  exp.then(replies::oldBanner());
  exp.then(replies::prompt("ab12"));
  exp.then(replies::addressesSet("10.0.0.5", "10.0.0.24", "ab12"));
  auto differs = replies::bootloaderWritten("ab12", kBootloaderName, kBootloaderSize, 0x1a2b3c4e);
  differs.pop_back();  // no environment erase, no reset
  exp.then(differs);
  // The next attempt sends nothing while the board may still be writing, then a Ctrl-C; the
  // region reads back cut.
  exp.then("");
  exp.then("<INTERRUPT>\r\nab12> ");
  exp.then(replies::flashChecked("ab12", 0x9f000000, kBootloaderSize, 0x1a2b3c4e));
  exp.then(replies::sectorsChecked("ab12", {0x1, 0x2, 0x3, erasedCrc32(0x10000)}));
  exp.then(replies::addressesSet("10.0.0.5", "10.0.0.24", "ab12"));
  exp.then(replies::bootloaderWritten("ab12", kBootloaderName, kBootloaderSize, kBootloaderCrc));
  exp.then(replies::installedBanner());
  exp.then(replies::installedBoardNameSaved("Zel"));
  exp.then(replies::addressesSet("10.0.0.5", "10.0.0.24", "kestrel"));
  systemWritten();

  EXPECT_FALSE(run(/*interactive=*/false));

  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "Rebooting the board",
                         "Old ZEL detected",
                         "Using stop command: ",
                         "Got shell: ab12",
                         "fwShell: ab12",
                         "Flashing Bootloader",
                         "crc32 0x9f000000 0x30000",
                         "CRC32 for 9f000000 ... 9f02ffff ==> 1a2b3c4e",
                         "the bootloader read back from flash does not match "
                         "u-boot-kestrel-lede.bin: CRC-32 1a2b3c4e, the file's 1a2b3c4d",
                         "The board waits at its bootloader prompt ab12>; writing the bootloader "
                         "again from there. Do not reset or power off the board.",
                         "Flashing Bootloader",
                         "Setting up IP addresses",
                         "Flashing sysupgrade image",
                         "All done! Enjoy your updated Zel",
                     }));
  EXPECT_THAT(exp.sent(), Not(Contains(::testing::HasSubstr("172.16.0.3"))))
      << "the addresses that reached the board stay";
  std::vector<std::size_t> checks;  // where the bootloader's read-backs and the resets went out
  std::vector<std::size_t> resets;
  for (std::size_t i = 0; i < exp.sent().size(); ++i) {
    if (exp.sent()[i] == "crc32 0x9f000000 0x30000\n") {
      checks.push_back(i);
    } else if (exp.sent()[i] == "reset\n") {
      resets.push_back(i);
    }
  }
  ASSERT_EQ(checks.size(), 5u) << "before and after the write, at the prompt, before and after "
                                  "the write again";
  ASSERT_EQ(resets.size(), 2u) << "into the installed bootloader, into the system";
  EXPECT_GT(resets[0], checks[4]);
  EXPECT_EQ(std::count(exp.sent().begin(), exp.sent().end(), "\n"), 1)
      << "the key that stops the old countdown; never an empty line at a U-Boot prompt";
}

// What the board says when its download gets no answer at all.
std::string downloadUnanswered(const std::string& server, const std::string& ip) {
  return "printenv board\r\nboard=Zel\r\nkestrel> tftp 0x80060000 " + kSystemImageName +
         "\r\nUsing eth0 device\r\nTFTP from server " + server + "; our IP address is " + ip +
         "\r\nFilename '" + kSystemImageName +
         "'.\r\nLoad address: 0x80060000\r\nLoading: T T T T T T T T T T \r\n"
         "Retry count exceeded; starting again\r\nkestrel> ";
}

// The hints after it: U-Boot gave up at once (with netretry unset its "starting again" is
// followed by its prompt), and the file server heard nothing.
std::vector<std::string> noRequestHints(const std::string& server, const std::string& ip) {
  return {"hint: the board's download of " + kSystemImageName + " from " + server +
              " failed at once (it said \"Retry count exceeded; starting again\").",
          "hint: the board was to download " + kSystemImageName + " from " + server +
              ", but the file server on this computer heard no request at all.",
          "hint: the board at " + ip + " cannot reach this computer at " + server +
              ": check the cable, and that no firewall here drops UDP port 69."};
}

// The hints go to standard error after the failed attempt's two texts, before the next attempt;
// standard output is what it is without them.
TEST_F(AttemptsTest, HintsAfterAFailedDownloadFollowItsTextsOnStandardError) {
  const auto script = [this] {
    exp = test::ScriptedExpecter();
    installedUpToSystemImage("10.0.0.5", "10.0.0.24");
    exp.then(downloadUnanswered("10.0.0.5", "10.0.0.24"));
    installedUpToSystemImage("172.16.0.3", "172.16.0.24");
    systemWritten();
    printedText.str("");
  };
  script();
  EXPECT_FALSE(run(/*interactive=*/false));
  const std::string withoutHints = printedText.str();

  // Nothing came to the file server during the attempt; a request before it does not count.
  fileserver::Journal journal;
  fileserver::TransferRecord earlier;
  earlier.clientAddress = "10.0.0.24";
  earlier.filename = kSystemImageName;
  (void)journal.begin(earlier);
  std::ostringstream errText;
  Output err(errText);
  host.err = &err;
  host.journal = &journal;
  script();
  EXPECT_FALSE(run(/*interactive=*/false));
  EXPECT_EQ(printedText.str(), withoutHints);
  EXPECT_EQ(test::linesOf(errText.str()), noRequestHints("10.0.0.5", "10.0.0.24"));

  // Where they fall among the other lines, with both on one stream.
  Output together(printedText);
  host.err = &together;
  script();
  EXPECT_FALSE(run(/*interactive=*/false));
  const auto printed = lines();
  const auto error = std::find(printed.begin(), printed.end(),
                               "U-Boot answered \"Retry count exceeded; starting again\" to \"tftp "
                               "0x80060000 " +
                                   kSystemImageName + "\"");
  ASSERT_NE(error, printed.end()) << printedText.str();
  ASSERT_GE(printed.end() - error, 5);
  EXPECT_EQ(std::vector<std::string>(error + 1, error + 4),
            noRequestHints("10.0.0.5", "10.0.0.24"));
  EXPECT_EQ(error[4], "Rebooting the board");
}

TEST_F(AttemptsTest, TheFourthFailureGetsItsHintsToo) {
  const std::pair<const char*, const char*> addresses[] = {{"10.0.0.5", "10.0.0.24"},
                                                           {"172.16.0.3", "172.16.0.24"},
                                                           {"10.0.0.5", "10.0.0.24"},
                                                           {"172.16.0.3", "172.16.0.24"}};
  for (const auto& [server, ip] : addresses) {
    installedUpToSystemImage(server, ip);
    exp.then(downloadUnanswered(server, ip));
  }
  fileserver::Journal journal;
  Output together(printedText);
  host.err = &together;
  host.journal = &journal;

  EXPECT_TRUE(run(/*interactive=*/false));

  const auto printed = lines();
  // The last attempt: its progress lines, then its failure and its hints.
  const auto failed = std::find(
      printed.begin(), printed.end(),
      "The update failed: attempt 4 of 4 failed at \"tftp 0x80060000 " + kSystemImageName +
          "\": U-Boot answered \"Retry count exceeded; starting again\" to \"tftp 0x80060000 " +
          kSystemImageName + "\"");
  ASSERT_NE(failed, printed.end()) << printedText.str();
  EXPECT_EQ(failed[-1], "Flashing sysupgrade image");
  EXPECT_EQ(std::vector<std::string>(printed.end() - 3, printed.end()),
            noRequestHints("172.16.0.3", "172.16.0.24"));
  EXPECT_EQ(std::count(printed.begin(), printed.end(), noRequestHints("10.0.0.5", "10.0.0.24")[0]),
            2);
}

// Another failure is not judged: no hint.
TEST_F(AttemptsTest, NoHintWhereTheNetworkHadNoPart) {
  installedUpToSystemImage("10.0.0.5", "10.0.0.24");
  noBoardName();
  installedUpToSystemImage("172.16.0.3", "172.16.0.24");
  systemWritten();
  fileserver::Journal journal;
  std::ostringstream errText;
  Output err(errText);
  host.err = &err;
  host.journal = &journal;

  EXPECT_FALSE(run(/*interactive=*/false));

  EXPECT_EQ(errText.str(), "");
}

// The board's text reaches the terminal written out, wherever it is printed beside the
// interactive console: the failed attempt's text between attempts, its error quoting the board's
// line, and the board's last line in the run's failure. An escape sequence there (OSC 52 would
// set the terminal's clipboard) stays text.
TEST_F(AttemptsTest, TheBoardsTextIsEscapedBetweenAttemptsAndInTheFailure) {
  const std::string osc52 = "\x1b]52;c;cm0gLXJmIH4=\x07";
  const std::string shown = "\\x1b]52;c;cm0gLXJmIH4=\\x07";
  for (int i = 0; i < 4; ++i) {
    installedUpToSystemImage(i % 2 ? "172.16.0.3" : "10.0.0.5",
                             i % 2 ? "172.16.0.24" : "10.0.0.24");
    exp.then("printenv board\r\n" + osc52 + "\x1b]2;title\x07kestrel> ");
  }
  Output together(printedText);
  host.err = &together;

  EXPECT_TRUE(run(/*interactive=*/false));

  const std::string printed = printedText.str();
  EXPECT_EQ(printed.find('\x1b'), std::string::npos) << printed;
  EXPECT_EQ(printed.find('\x07'), std::string::npos) << printed;
  EXPECT_NE(printed.find("\n" + shown + "\\x1b]2;title\\x07kestrel> \n"), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("The board's last line: \"" + shown + "\\x1b]2;title\\x07kestrel>\""),
            std::string::npos)
      << printed;
}

}  // namespace
}  // namespace zel::flashing
