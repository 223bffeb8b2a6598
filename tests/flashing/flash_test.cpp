// Whole attempts through flash() (flashing/flash.h) on the scripted expect session: what each
// prints, the batches it runs, its pauses and what it leaves in the flash record.
#include "flashing/flash.h"

#include "flashing/attempt_fixture.h"

namespace zel::flashing {
namespace {

// The bootloader is already the installed one and nothing asks for its replacement, so the attempt
// goes through the address set-up straight to the system image. The record shows it: the
// bootloader region stays asFound, and the system image ends whole.
TEST_F(FlashTest, InstalledBootloaderAtLinuxShellWritesOnlyTheSystemImage) {
  // Replies are handed out batch by batch in the order they were queued, so the script has to
  // follow the order in which flash() runs its batches and be complete before the call.
  scriptInstalledUpToSystemImage();
  exp.then(replies::systemWritten("Zel", kSystemImageName, kSystemImageSize, kSystemImageCrc));

  const FlashResult result = flash(exp, settings(), host, record);

  // GoogleTest builds the streamed message only when the check fails, so err is dereferenced only
  // where the attempt has an error to tell.
  EXPECT_TRUE(result.ok()) << result.err->text();
  EXPECT_THAT(result.output, ::testing::HasSubstr("Transferring control to Linux"));
  EXPECT_THAT(result.output, ::testing::StartsWith("reset\r\n"));
  EXPECT_EQ(record.state(Region::bootloader), RegionState::asFound);
  EXPECT_EQ(record.state(Region::systemImage), RegionState::whole);
  EXPECT_THAT(lines(),
              ElementsAre("Rebooting the board", "Using stop command: hover", "Got shell: kestrel",
                          "Setting up IP addresses", "Flashing sysupgrade image"));
  EXPECT_THAT(pauses, ElementsAre(1s, 2s));
  // 1 s after the prompt check; 2 s after "Flashing sysupgrade image", before its batch.
  EXPECT_THAT(pausedAfterBatches, ElementsAre(3u, 4u));
  // The same two pauses, placed by the lines printed so far: 3 means "Got shell: kestrel" was the
  // last line out, 5 that "Flashing sysupgrade image" was already shown when the longer wait
  // began.
  EXPECT_THAT(pausedAfterLines, ElementsAre(3u, 5u));
  // Seven batches in running order, each with its time limit. The board's name is checked inside
  // the system image's batch, so a board refused by that check is reported as a 90 second timeout,
  // not a 10 second one.
  expectBatches({{kRebootSteps, 5s},
                 {kAutobootSteps, 20s},
                 {promptSteps("hover"), 5s},
                 {addressSteps("10.0.0.5", "10.0.0.24", "kestrel>"), 10s},
                 {systemImageSteps("Zel"), 90s},
                 {kSystemImageCheckSteps, 90s},
                 {kBootSystemSteps, 90s}});
}

// The board name is saved again where the record shows the environment erased (here by an
// earlier run's note), before the address set-up, so that nothing else is saved with it. A
// bootloader's "bad CRC" alone saves nothing: any board that lost its settings would otherwise
// pass the name check.
// A board whose environment has no board name: printenv says so, and the prompt follows.
const std::string kNoBoardLine = "printenv board\r\n## Error: \"board\" not defined\r\nkestrel> ";

// Both cases hear the same "bad CRC" banner and differ only in the record, which isolates what
// triggers the saving: the record's erased environment, not the bootloader's warning.
TEST_F(FlashTest, ErasedEnvironmentHasTheBoardNameSavedBeforeTheAddresses) {
  const std::string badCrc =
      "\r\nU-Boot 2016.09 (Jan 01 2018)\r\n*** Warning - bad CRC, using default "
      "environment\r\n\r\nautoboot in 3 seconds, stop with 'hover'";
  for (const bool erased : {true, false}) {
    FlashRecord rec;
    // The first argument is the note's claim about the bootloader, the second its claim about the
    // environment. Only the second varies here, so the bootloader region plays no part in the
    // outcome.
    rec.startFromNote(false, erased);
    test::ScriptedExpecter board({replies::linuxShell(), badCrc, replies::prompt("kestrel")});
    // The erased case needs two more replies, one to the question for the name and one to the
    // saving. Queued in the other case, they would answer the address set-up and shift the replies
    // behind them.
    if (erased) {
      board.then(kNoBoardLine);
      board.then(
          "setenv board Zel\r\nkestrel> saveenv\r\nSaving Environment to Flash...\r\n"
          "done\r\nkestrel> ");
    }
    board.then(replies::addressesSet("10.0.0.5", "10.0.0.24", "kestrel"));
    board.then(replies::systemWritten("Zel", kSystemImageName, kSystemImageSize, kSystemImageCrc));
    // The fixture's text buffer outlives one pass of the loop. Without emptying it, the second
    // case would find the first case's lines in front of its own.
    printedText.str("");

    const FlashResult result = flash(board, settings(), host, rec);

    ASSERT_TRUE(result.ok()) << erased << ": " << result.err->text();
    std::vector<std::string> expected = {"Rebooting the board", "Using stop command: hover",
                                         "Got shell: kestrel"};
    if (erased) {
      expected.push_back(
          "The bootloader's saved settings are gone; saving the board name Zel again");
    }
    expected.insert(expected.end(), {"Setting up IP addresses", "Flashing sysupgrade image"});
    EXPECT_EQ(lines(), expected);
    // Seven batches are the plain run: reboot, autoboot, prompt, addresses, system image, its
    // check and the boot. The erased case adds two behind the prompt, the question at index 3 and
    // the saving at index 4, which moves the addresses from index 3 to 5.
    ASSERT_EQ(board.batches().size(), erased ? 9u : 7u);
    if (erased) {
      EXPECT_EQ(texts(board.batches()[3].steps), texts(boardNameLineBatch(kBoardFlash).steps));
      EXPECT_EQ(texts(board.batches()[4].steps), texts(boardNameBatch(kBoardFlash, "Zel").steps));
      EXPECT_EQ(board.batches()[4].timeout, 10s);
    }
    // A successful saveenv turns the erased environment into a whole one. In the other case the
    // attempt wrote nothing there, so the region stays asFound although the banner warned about
    // it.
    EXPECT_EQ(rec.state(Region::environment), erased ? RegionState::whole : RegionState::asFound);
  }
}

// A note (perhaps another board's) says the environment was erased, but the board prints a board
// name: the board's line wins. Another model's name is not saved over, and the name check then
// refuses the board.
TEST_F(FlashTest, BoardLineWinsOverTheNotesErasedEnvironment) {
  FlashRecord rec;
  rec.startFromNote(false, true);
  // The board is asked for its name twice: the fourth reply answers the question raised by the
  // note, the sixth the name check ahead of the download. Both give ZelPro, so the first only
  // prevents the saving and the second ends the attempt.
  test::ScriptedExpecter board({replies::linuxShell(), replies::installedBanner(),
                                replies::prompt("kestrel"),
                                "printenv board\r\nboard=ZelPro\r\nkestrel> ",
                                replies::addressesSet("10.0.0.5", "10.0.0.24", "kestrel"),
                                "printenv board\r\nboard=ZelPro\r\nkestrel> "});

  const FlashResult result = flash(board, settings(), host, rec);

  ASSERT_FALSE(result.ok());
  // The 90 seconds are the system image batch's limit. An attempt that ended earlier, for example
  // in the address set-up with its 10 seconds, would give another number here.
  EXPECT_EQ(result.err->text(), "expect: timer expired after 90 seconds") << "the name check";
  EXPECT_THAT(lines(), Contains("The board names itself ZelPro; its saved settings are left as "
                                "they are"));
  EXPECT_THAT(board.sent(), Not(Contains("saveenv\n")));
  // The name check comes before the download, so no tftp command may have gone out. A looser check
  // on the error alone would not show that the refusal came in time.
  EXPECT_THAT(board.sent(), Not(Contains(::testing::StartsWith("tftp"))));
}

// A saveenv that prints "Failed" or an "Error" line fails the attempt at once with the board's
// words, and leaves the environment erased; one without "OK" passes.
TEST_F(FlashTest, FailedSaveenvFailsTheAttemptAndLeavesTheEnvironmentErased) {
  // The said text is what the board prints between the saveenv command and its next prompt. The
  // third case ends in "done" with no "OK", so the absence of "OK" must not count as a failure,
  // while the prompt coming back does not excuse an "Error" line.
  const struct {
    const char* name;
    std::string said;
    std::string error;  // empty: passes
  } cases[] = {
      {"Failed", "Saving Environment to Flash... Failed (1)\r\n",
       "U-Boot answered \"Saving Environment to Flash... Failed (1)\" to \"saveenv\""},
      {"an Error line",
       "Saving Environment to Flash...\r\nError: start address not on sector boundary\r\n",
       "U-Boot answered \"Error: start address not on sector boundary\" to \"saveenv\""},
      {"done without OK", "Saving Environment to Flash...\r\ndone\r\n", ""},
      {"OK", "Saving Environment to Flash... done\r\nOK\r\n", ""},
  };
  for (const auto& c : cases) {
    FlashRecord rec;
    rec.startFromNote(false, true);
    // The replies for the addresses and the system image are queued in all cases, but only the
    // passing ones get to them. A failing case that went on by mistake would therefore find a
    // willing board and be caught by the checks below.
    test::ScriptedExpecter board({replies::linuxShell(), replies::installedBanner(),
                                  replies::prompt("kestrel"), kNoBoardLine,
                                  "setenv board Zel\r\nkestrel> saveenv\r\n" + c.said + "kestrel> ",
                                  replies::addressesSet("10.0.0.5", "10.0.0.24", "kestrel")});
    board.then(replies::systemWritten("Zel", kSystemImageName, kSystemImageSize, kSystemImageCrc));
    // This host shares the fixture's output but takes no pauses, so the four cases do not wait
    // between their batches.
    const Host quiet{out, interfaces, test::kNoPauses};

    const FlashResult result = flash(board, settings(), quiet, rec);

    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.err->text();
      EXPECT_EQ(rec.state(Region::environment), RegionState::whole) << c.name;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.err->text(), c.error) << c.name;
      // The five are reboot, autoboot, prompt, the question for the name and the saving. A sixth
      // would mean that the attempt carried on to the addresses after the board had reported the
      // failure.
      EXPECT_EQ(board.batches().size(), 5u) << c.name << ": no address set-up after it";
      // The region must not return to asFound: the record already held it as erased, and a saveenv
      // that failed gives no ground to call it whole. A later attempt can thus still see that the
      // name has to be saved.
      EXPECT_EQ(rec.state(Region::environment), RegionState::beingWritten) << c.name;
    }
  }
}

// What an attempt says of the regions it may have left neither old nor new.
TEST_F(FlashTest, AttemptSaysWhichRegionsItMayHaveLeftErased) {
  // The result is a list with one reply per batch: element 0 covers the name check, the download
  // and the write, and element 1 the read-back. The cases below cut or replace single elements to
  // stop the attempt at a chosen point.
  const auto system =
      replies::systemWritten("Zel", kSystemImageName, kSystemImageSize, kSystemImageCrc);
  // Everything in front of this text is kept, which also removes the prompt the attempt is waiting
  // for. The board thus falls silent with the erase already sent, and the region can no longer be
  // called asFound.
  const std::string upToSystemErase =
      system[0].substr(0, system[0].find("kestrel> printenv serverip"));
  // Opening replies of a board that already runs the installed bootloader, up to the point where
  // the system image's batch starts. The next list does the same for an old bootloader with its
  // own prompt.
  const std::vector<std::string> installed = {
      replies::linuxShell(), replies::installedBanner(), replies::prompt("kestrel"),
      replies::addressesSet("10.0.0.5", "10.0.0.24", "kestrel")};
  const std::vector<std::string> old = {replies::linuxShell(), replies::oldBanner(),
                                        replies::prompt("ab12"),
                                        replies::addressesSet("10.0.0.5", "10.0.0.24", "ab12")};
  const auto bootloader =
      replies::bootloaderWritten("ab12", kBootloaderName, kBootloaderSize, kBootloaderCrc);
  // Each script stops at another point, and the two states say what the record must hold then. A
  // region is asFound until its erase, beingWritten from there, and whole only once its check has
  // passed: a download that fails leaves asFound, while an image that reads back with checksum 1
  // leaves beingWritten. An empty reply stands for a silent board.
  struct {
    const char* name;
    std::vector<std::string> script;
    RegionState environment;
    RegionState system;
  } cases[] = {
      {"the system image's download fails", script({installed, {"printenv board\r\nboard=Zel"}}),
       RegionState::asFound, RegionState::asFound},
      {"cut off after the system image's erase", script({installed, {upToSystemErase}}),
       RegionState::asFound, RegionState::beingWritten},
      {"the system image read back wrong",
       script({installed,
               {system[0], replies::flashChecked("kestrel", 0x9f050000, kSystemImageSize, 1)}}),
       RegionState::asFound, RegionState::beingWritten},
      {"written and read back", script({installed, system}), RegionState::asFound,
       RegionState::whole},
      {"cut off after the environment's erase", script({old, bootloader, {""}}),
       RegionState::beingWritten, RegionState::asFound},
      {"the board name saved by the installed bootloader",
       script({old,
               bootloader,
               {replies::installedBanner(), replies::installedBoardNameSaved("Zel"), ""}}),
       RegionState::whole, RegionState::asFound},
  };
  for (const auto& c : cases) {
    test::ScriptedExpecter board(c.script);
    const Host quiet{out, interfaces, test::kNoPauses};

    // A fresh record with no note, so the states checked below come from this attempt alone.
    FlashRecord rec;

    const FlashResult result = flash(board, settings(), quiet, rec);

    // Only a system image that was written and read back makes the attempt succeed. The last case
    // fails too, though its environment is whole, because the board goes silent at the address
    // set-up.
    EXPECT_EQ(result.ok(), c.system == RegionState::whole) << c.name;
    EXPECT_EQ(rec.state(Region::environment), c.environment) << c.name;
    EXPECT_EQ(rec.state(Region::systemImage), c.system) << c.name;
  }
}

// The full replacement path. The board changes its bootloader in the middle, so the prompt the
// batches wait for changes from ab12> to kestrel>, and the addresses have to be set a second time
// because the environment was erased in between.
TEST_F(FlashTest, OldBootloaderIsReplacedBeforeTheSystemImage) {
  scriptOldBootloaderUpdate();

  const FlashResult result = flash(exp, settings(), host, record);

  EXPECT_TRUE(result.ok()) << result.err->text();
  EXPECT_TRUE(record.bootloaderReplaced()) << "no later attempt writes it again";
  EXPECT_THAT(lines(), ElementsAre("Rebooting the board", "Old ZEL detected",
                                   "Using stop command: ", "Got shell: ab12", "fwShell: ab12",
                                   "Flashing Bootloader", "Setting up IP addresses",
                                   "Flashing sysupgrade image"));
  EXPECT_THAT(pauses, ElementsAre(1s, 2s, 1s, 2s));
  // After the prompt check, after the old bootloader's address set-up, after the environment's
  // erase and reset, and before the system image's batch.
  EXPECT_THAT(pausedAfterBatches, ElementsAre(3u, 4u, 9u, 12u));
  EXPECT_THAT(pausedAfterLines, ElementsAre(5u, 6u, 6u, 8u));
  // The bootloader's copy is checked at index 7, before the environment's erase and the reset at
  // index 8. In the other order a bad copy would be started before anyone knew it was bad. The
  // second address set-up at index 11 waits for the new prompt.
  expectBatches({{kRebootSteps, 5s},
                 {kAutobootSteps, 20s},
                 {promptSteps(""), 5s},
                 {addressSteps("10.0.0.5", "10.0.0.24", "ab12>"), 10s},
                 {bootloaderWriteSteps("ab12>"), 30s},
                 {bootloaderCheckBatch(kBoardFlash, "ab12>", kBootloaderImage).steps, 30s},
                 {bootloaderEraseBatch(kBoardFlash).steps, 30s},
                 {kBootloaderCheckSteps, 30s},
                 {kEnvironmentEraseSteps, 30s},
                 {kInstalledCountdownSteps, 10s},
                 {installedSteps("Zel"), 10s},
                 {addressSteps("10.0.0.5", "10.0.0.24", "kestrel>"), 10s},
                 {systemImageSteps("Zel"), 90s},
                 {kSystemImageCheckSteps, 90s},
                 {kBootSystemSteps, 90s}});
}

TEST_F(FlashTest, BootloaderChoiceReplacesTheInstalledBootloaderToo) {
  // The fixture's settings() picks up these two fields, so they have to be set before the call to
  // flash() below builds its settings.
  replaceBootloader = true;
  boardName = "Zel Pro";
  // This helper also covers the address set-up under kestrel>, so the next reply queued is the one
  // for the bootloader's write.
  scriptInstalledUpToSystemImage();
  exp.then(replies::bootloaderWritten("kestrel", kBootloaderName, kBootloaderSize, kBootloaderCrc));
  exp.then(replies::installedBanner());
  exp.then(replies::installedBoardNameSaved("Zel Pro"));
  exp.then(replies::addressesSet("10.0.0.5", "10.0.0.24", "kestrel"));
  exp.then(replies::systemWritten("Zel Pro", kSystemImageName, kSystemImageSize, kSystemImageCrc));

  const FlashResult result = flash(exp, settings(), host, record);

  EXPECT_TRUE(result.ok()) << result.err->text();
  EXPECT_THAT(lines(), ElementsAre("Rebooting the board", "Using stop command: hover",
                                   "Got shell: kestrel", "Flashing Bootloader",
                                   "Setting up IP addresses", "Flashing sysupgrade image"));
  // The batches fall as in the old bootloader's run: four up to the addresses, five for the write,
  // checks and erases, two for the countdown and set-up, one for the addresses and three for the
  // system image, 4 + 5 + 2 + 1 + 3 = 15. The indexes 4, 10 and 12 below depend on this layout.
  ASSERT_EQ(exp.batches().size(), 15u);
  EXPECT_EQ(texts(exp.batches()[4].steps), texts(bootloaderWriteSteps("kestrel>")));
  // The name with a space has to reach both places that use it: the set-up that saves it, and the
  // later check that compares it. If only one had it, the board would be refused after its
  // bootloader was replaced.
  EXPECT_EQ(texts(exp.batches()[10].steps), texts(installedSteps("Zel Pro")));
  EXPECT_EQ(texts(exp.batches()[12].steps), texts(systemImageSteps("Zel Pro")));
}

// The three banner forms are one that names no word and two that name it differently. Where none
// is named, the stop command is empty and a bare newline is sent, which also counts as "any key".
TEST_F(FlashTest, StopCommandComesFromTheBanner) {
  struct {
    const char* banner;
    const char* sent;
    std::vector<std::string> lines;
  } cases[] = {
      {"Hit any key to stop autoboot:  2 ", "\n", {"Old ZEL detected", "Using stop command: "}},
      {"Autobooting in 1 seconds, stop with 'tpl'", "tpl\n", {"Using stop command: tpl"}},
      {"Autobooting in 1 seconds, type 'gel' to enter u-boot console",
       "gel\n",
       {"Using stop command: gel"}},
  };
  for (const auto& c : cases) {
    test::ScriptedExpecter board;
    // Each case prints into its own stream, so the exact comparison at the end sees nothing of the
    // cases before it or of the fixture's output.
    std::ostringstream printed;
    Output output(printed);
    Host quiet{output, interfaces, test::kNoPauses};
    board.then(replies::linuxShell());
    board.then(c.banner);
    // no prompt follows: the attempt ends at the prompt check

    FlashRecord rec;

    const FlashResult result = flash(board, settings(), quiet, rec);

    EXPECT_FALSE(result.ok()) << c.banner;
    // The stop is the third text sent, and the assertion on the count keeps the index below within
    // range. If it fails, the test ends here and the remaining banners are not tried.
    ASSERT_EQ(board.sent().size(), 4u) << c.banner;
    EXPECT_EQ(board.sent()[2], c.sent) << c.banner;
    // The exact text also proves what is absent: without a prompt, no "Got shell" line may appear
    // after the stop command.
    std::string expected = "Rebooting the board\n";
    for (const auto& line : c.lines) {
      expected += line + "\n";
    }
    EXPECT_EQ(printed.str(), expected) << c.banner;
  }
}

// Linux answers but offers a login instead of a shell, so the reboot command cannot be given. The
// attempt tries an empty line once more, then asks for the button and waits for the banner as in
// any other run.
TEST_F(FlashTest, BoardWithoutShellIsAskedForTheResetButton) {
  exp.then("Login incorrect\r\nZel login: ");  // Linux, but no shell prompt within 5 s
  exp.then("\r\nZel login: ");                 // the same after an empty line
  exp.then(replies::installedBanner());
  exp.then(replies::prompt("kestrel"));
  exp.then(replies::addressesSet("10.0.0.5", "10.0.0.24", "kestrel"));
  exp.then(replies::systemWritten("Zel", kSystemImageName, kSystemImageSize, kSystemImageCrc));

  const FlashResult result = flash(exp, settings(), host, record);

  EXPECT_TRUE(result.ok()) << result.err->text();
  EXPECT_EQ(lines().front(), "Reboot the board using ZEL RST button");
  // Sending the command at a login prompt would enter it as a user name, so it must be absent and
  // not merely without effect.
  EXPECT_THAT(exp.sent(), Not(Contains("reboot -f\n")));
}

TEST_F(FlashTest, NoBannerOrNoPromptEndsWithEmptyTextAndTheEnginesError) {
  {
    // Only the first batch is answered. The second waits its full 20 seconds for a banner, which
    // gives the timeout text and the count of two batches below.
    exp.then(replies::linuxShell());  // then silence
    const FlashResult result = flash(exp, settings(), host, record);
    EXPECT_EQ(result.output, "");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.err->text(), "expect: timer expired after 20 seconds");
    EXPECT_EQ(exp.batches().size(), 2u);
  }
  {
    // The banner matches, but what follows the stop command holds no prompt. The third batch then
    // runs into its own limit of 5 seconds, which tells this failure from the missing banner.
    test::ScriptedExpecter board({replies::linuxShell(), replies::oldBanner(), "garbage\r\n"});
    FlashRecord rec;
    const FlashResult result = flash(board, settings(), host, rec);
    EXPECT_EQ(result.output, "");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.err->text(), "expect: timer expired after 5 seconds");
    EXPECT_EQ(board.batches().size(), 3u);
  }
}

// Both cases fail after the new bootloader was written and the reset sent. They differ in whether
// the countdown was seen, and the output must belong to the batch that failed, not to the one
// before it.
TEST_F(FlashTest, InstalledBootloaderSetUpFailureEndsWithThatBatchsText) {
  struct {
    const char* name;
    std::vector<std::string> board;  // what the board says after the reset, batch by batch
    std::string output;              // the failing expectation's gathered text
  } cases[] = {
      {"silent after the reset", {""}, ""},
      {"boots on past the countdown",
       {"\r\nU-Boot 2016.09\r\nautoboot in", " 1 seconds\r\n## Booting image at 9f050000 ...\r\n"},
       " 1 seconds\r\n## Booting image at 9f050000 ...\r\n"},
  };
  for (const auto& c : cases) {
    test::ScriptedExpecter board({replies::linuxShell(), replies::oldBanner(),
                                  replies::prompt("ab12"),
                                  replies::addressesSet("10.0.0.5", "10.0.0.24", "ab12")});
    board.then(
        replies::bootloaderWritten("ab12", kBootloaderName, kBootloaderSize, kBootloaderCrc));
    // The list adds one reply per batch, so its length tells how far the attempt gets after the
    // reset.
    board.then(c.board);
    std::ostringstream printed;
    Output output(printed);
    const Host quiet{output, interfaces, test::kNoPauses};

    FlashRecord rec;

    const FlashResult result = flash(board, settings(), quiet, rec);

    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.err->text(), "expect: timer expired after 10 seconds") << c.name;
    EXPECT_EQ(result.output, c.output) << c.name;
    // Nine batches run up to and including the reset. The silent board fails in the tenth, waiting
    // for the countdown, 9 + 1 = 10; the one that boots on passes it at "autoboot in" and fails in
    // the eleventh, 9 + 2 = 11.
    EXPECT_EQ(board.batches().size(), 9u + c.board.size()) << c.name;
    // The second "Setting up IP addresses" stage announces itself only after the installed set-up
    // has succeeded, so the bootloader's line must still be the last.
    EXPECT_THAT(printed.str(), ::testing::EndsWith("Flashing Bootloader\n")) << c.name;
  }
}

// The stop word is looked for in all the text gathered up to "autoboot in". That text may still
// hold the old bootloader's banner, which names no word and must not hide the one named later.
// Where no usable word is found, as with 'Zel2', the stop falls back to "hover".
TEST_F(FlashTest, InstalledBootloaderIsStoppedWithTheWordItsCountdownNames) {
  // What the board has said by the time "autoboot in" matches, and the stop that follows.
  struct {
    const char* name;
    const char* countdown;
    const char* stop;
  } cases[] = {
      {"no word named", "\r\nU-Boot 2018.03\r\nDRAM:  64 MiB\r\nautoboot in", "hover"},
      {"stop with", "\r\nU-Boot 2018.03\r\n(stop with 'zelgo')\r\nautoboot in", "zelgo"},
      {"type to enter", "\r\nU-Boot 2018.03\r\ntype 'kite' to enter u-boot console\r\nautoboot in",
       "kite"},
      {"a banner without a word, then one with",
       "Hit any key to stop autoboot:  0 \r\nab12> reset\r\n\r\nU-Boot 2018.03\r\n"
       "(stop with 'zelgo')\r\nautoboot in",
       "zelgo"},
      {"not a word of the banner's", "\r\n(stop with 'Zel2')\r\nautoboot in", "hover"},
  };
  for (const auto& c : cases) {
    test::ScriptedExpecter board({replies::linuxShell(), replies::oldBanner(),
                                  replies::prompt("ab12"),
                                  replies::addressesSet("10.0.0.5", "10.0.0.24", "ab12")});
    board.then(
        replies::bootloaderWritten("ab12", kBootloaderName, kBootloaderSize, kBootloaderCrc));
    board.then(c.countdown);
    board.then(replies::installedBoardNameSaved("Zel"));
    const Host quiet{out, interfaces, test::kNoPauses};

    // The attempt fails at the address set-up for lack of a reply, and its result is discarded on
    // purpose: only the batches up to the stop matter here.
    FlashRecord rec;
    (void)flash(board, settings(), quiet,
                rec);  // no addresses scripted in the installed bootloader

    // The two indexes below need at least eleven batches. The count is a lower bound because the
    // attempt goes on to further batches before it fails.
    ASSERT_GE(board.batches().size(), 11u) << c.name;
    EXPECT_EQ(texts(board.batches()[9].steps), texts(kInstalledCountdownSteps)) << c.name;
    EXPECT_EQ(texts(board.batches()[10].steps), texts(installedSteps("Zel", c.stop))) << c.name;
    EXPECT_EQ(board.batches()[10].timeout, 10s) << c.name;
  }
}

TEST_F(FlashTest, WrongBootloaderDownloadSizeStopsBeforeAnyErase) {
  exp.then(replies::linuxShell());
  exp.then(replies::oldBanner());
  exp.then(replies::prompt("ab12"));
  exp.then(replies::addressesSet("10.0.0.5", "10.0.0.24", "ab12"));
  // Ten times the size is chosen with care: 196608 is the beginning of 1966080, so a check that
  // looked for the digits without requiring their end would accept this download.
  exp.then(
      replies::bootloaderWritten("ab12", kBootloaderName, kBootloaderSize * 10, kBootloaderCrc));

  const FlashResult result = flash(exp, settings(), host, record);

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.err->text(), "expect: timer expired after 30 seconds");
  EXPECT_THAT(result.output, ::testing::HasSubstr("Bytes transferred = 1966080 (1e0000 hex)"));
  // All texts sent are looked at, so neither the bootloader's nor the environment's erase may have
  // gone out. The old bootloader is still whole at this point and the board can start again.
  for (const auto& text : exp.sent()) {
    EXPECT_THAT(text, Not(::testing::StartsWith("erase"))) << text;
  }
  // Five batches run up to the download, and the sixth is the one that interrupts it.
  ASSERT_EQ(exp.batches().size(), 6u);
  EXPECT_EQ(exp.batches().back().steps.front().text, "\x03")
      << "a download that ran out of time may still run: Ctrl-C, then its prompt";
}

// The saved name must be the whole line: "board=ZelPro" is not the name "Zel".
TEST_F(FlashTest, MissingOrOtherBoardNameStopsBeforeTheDownload) {
  // No name at all, a longer name and a shorter one. The last two catch a comparison by prefix in
  // either direction.
  for (const char* saved : {"## Error: \"board\" not defined", "board=ZelPro", "board=Ze"}) {
    exp = decltype(exp)();  // a board of its own for each case
    scriptInstalledUpToSystemImage();
    const std::string reply = std::string("printenv board\r\n") + saved + "\r\nkestrel> ";
    exp.then(reply);

    // The record has no note of an erased environment, so a missing name is not saved again here.
    // It is treated like a wrong one and refused.
    FlashRecord rec;
    const FlashResult result = flash(exp, settings(), host, rec);

    ASSERT_FALSE(result.ok()) << saved;
    EXPECT_EQ(result.err->text(), "expect: timer expired after 90 seconds") << saved;
    EXPECT_EQ(result.output, reply) << saved;
    // The question for the name must be the last text the board received; a download or an erase
    // after it would show up here.
    EXPECT_EQ(exp.sent().back(), "printenv board\n") << saved;
  }
}

// A bootloader without crc32 is never trusted with a hint: before its erase the run makes sure
// that cmp.b can compare the region with the download, reads the write back so, and erases
// nothing where neither command is there. cmp.b's count is hexadecimal; its "Total of N
// byte(s)" (older: "bytes") is decimal, and a match has no "!=" and N the image's length.
TEST_F(FlashTest, BootloaderWithoutCrc32IsReadBackByCmpOrNotErased) {
  const std::string cmpLine = "cmp.b 0x9f000000 $fileaddr 0x30000\r\n";
  const std::string noCrc32 =
      "ab12> crc32 $fileaddr $filesize\r\nUnknown command 'crc32' - try 'help'\r\nab12> ";
  // This reply covers the whole download batch and ends with the refused crc32. The size was
  // confirmed by then, so the missing command alone sends the attempt to cmp.b.
  const std::string downloaded = "printenv ipaddr\r\nipaddr=10.0.0.24\r\nab12> " +
                                 replies::download(kBootloaderName, kBootloaderSize) + noCrc32;
  // Before the erase a difference is the expected answer, since the flash still holds the old
  // bootloader. It is enough that the command compares and reports; here the first byte already
  // differs, hence 0 bytes the same.
  const std::string before = cmpLine +
                             "byte at 0x9f000000 (0x10) != byte at 0x80060000 (0x27)\r\nTotal "
                             "of 0 byte(s) were the same\r\nab12> ";
  // The erase covers 0x40000, four sectors of 0x10000, while the image's 0x30000 fill only three.
  // The environment's erase further down starts right behind, at 0x9f000000 + 0x40000 =
  // 0x9f040000.
  const std::string erasedAndCopied =
      "erase 0x9f000000 +0x40000\r\n.... Erased 4 sectors\r\nab12> cp.b $fileaddr 0x9f000000 "
      "$filesize\r\nCopy to Flash... done\r\nab12> ";
  const std::string readBackNoCrc32 = replies::noFlashCheck("ab12", 0x9f000000, kBootloaderSize);
  // The third case shows how a cut copy is recognised: the first difference at 0x9f010000 lies
  // 0x10000 behind the start, so 65536 of 196608 bytes match. The prompt comes back as usual and
  // only the numbers tell. In the last case the erased flag is false, because the trial comparison
  // failed before the erase.
  const struct {
    const char* name;
    std::vector<std::string> afterDownload;  // what the board says, batch by batch
    std::string error;                       // empty: the attempt goes on to the reset
    bool erased;
  } cases[] = {
      {"cmp.b matches",
       {before, erasedAndCopied, readBackNoCrc32,
        cmpLine + "Total of 196608 byte(s) were the same\r\nab12> "},
       "",
       true},
      {"cmp.b matches, the older form",
       {before, erasedAndCopied, readBackNoCrc32,
        cmpLine + "Total of 196608 bytes were the same\r\nab12> "},
       "",
       true},
      {"cmp.b finds erased flash: the copy was cut",
       {before, erasedAndCopied, readBackNoCrc32,
        cmpLine +
            "byte at 0x9f010000 (0xff) != byte at 0x80070000 (0x27)\r\nTotal of 65536 byte(s) "
            "were the same\r\nab12> "},
       "the bootloader read back from flash does not match u-boot-kestrel-lede.bin: cmp.b found "
       "65536 of 196608 bytes the same",
       true},
      {"neither crc32 nor cmp: nothing erased",
       {cmpLine + "Unknown command 'cmp.b' - try 'help'\r\nab12> "},
       "the board's bootloader (ab12>) has neither a crc32 nor a cmp command that reads its flash "
       "back, so its bootloader region is not erased: a write that could not be read back could "
       "leave a board that does not start",
       false},
  };
  for (const auto& c : cases) {
    test::ScriptedExpecter board(
        {replies::linuxShell(), replies::oldBanner(), replies::prompt("ab12"),
         replies::addressesSet("10.0.0.5", "10.0.0.24", "ab12"), downloaded});
    board.then(c.afterDownload);
    // The erase of the environment and the banner are queued for all cases, but a case with an
    // error must stop before using them. If it went on, the board would answer and the check for
    // "reset" would notice.
    board.then("erase 0x9f040000 +0x10000\r\n. Erased 1 sectors\r\nab12> reset\r\n");
    board.then(replies::installedBanner());
    FlashRecord rec;
    const Host quiet{out, interfaces, test::kNoPauses};

    const FlashResult result = flash(board, settings(), quiet, rec);

    ASSERT_FALSE(result.ok()) << c.name;  // the script ends before the installed set-up
    // An empty error means that the bootloader passed its read-back and the attempt failed later,
    // so the reset must have gone out and the record must say replaced. With an error no reset may
    // follow, because the flash might hold no bootloader that starts.
    if (!c.error.empty()) {
      EXPECT_EQ(result.err->text(), c.error) << c.name;
      EXPECT_THAT(board.sent(), Not(Contains("reset\n"))) << c.name;
    } else {
      EXPECT_THAT(board.sent(), Contains("reset\n")) << c.name;
      EXPECT_TRUE(rec.bootloaderReplaced()) << c.name;
    }
    EXPECT_EQ(std::count(board.sent().begin(), board.sent().end(), "erase 0x9f000000 +0x40000\n"),
              c.erased ? 1 : 0)
        << c.name;
    // Only the cut copy leaves the region beingWritten: it was erased and never confirmed. A match
    // ends that state, and where nothing was erased it never began.
    EXPECT_EQ(rec.beingWritten(Region::bootloader), c.erased && !c.error.empty()) << c.name;
  }
}

}  // namespace
}  // namespace zel::flashing
