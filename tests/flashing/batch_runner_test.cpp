// Running a table on the engine (flashing/batch_runner.h), through whole attempts: U-Boot's
// answers into results, where a failed batch leaves the attempt, the long waits told, and the
// flash record's updates.
#include "flashing/batch_runner.h"

#include "flashing/attempt_fixture.h"

namespace zel::flashing {
namespace {

using BatchRunnerAttempt = FlashTest;

// The erase and cp.b steps, each told as it begins and when it has ended, with its batch's
// time-out; the tables stay as the board must see them (the tests above).
TEST_F(BatchRunnerAttempt, TheFlashWorkWaitsAreToldAsTheyBeginAndEnd) {
  // Each call the host gets is kept in order: a set value is a wait that begins, an empty one is a
  // wait that has ended. An end doesn't say which wait it closes, so only its place in the list
  // pairs it with the begin before it.
  std::vector<std::optional<LongWait>> waits;
  host.onLongWait = [&](const std::optional<LongWait>& wait) { waits.push_back(wait); };
  scriptOldBootloaderUpdate();

  // ASSERT rather than EXPECT, because an attempt that stopped early would leave a shorter list,
  // and the comparison below would then only repeat that failure.
  ASSERT_TRUE(flash(exp, settings(), host, record).ok());

  constexpr auto kErase = FlashWork::Kind::erase;
  constexpr auto kWrite = FlashWork::Kind::write;
  const std::optional<LongWait> ended;
  // ElementsAre demands exactly these ten entries in this order, so a missing end, a doubled begin
  // or two overlapping waits fails the test. The environment has an erase but no write entry: no
  // cp.b wait is told for it. The system image's two waits carry 90 s where the others carry 30 s.
  EXPECT_THAT(waits, ElementsAre(LongWait{{kErase, kBootloaderPart}, 30s}, ended,
                                 LongWait{{kWrite, kBootloaderPart}, 30s}, ended,
                                 LongWait{{kErase, kEnvironmentPart}, 30s}, ended,
                                 LongWait{{kErase, kSystemImagePart}, 90s}, ended,
                                 LongWait{{kWrite, kSystemImagePart}, 90s}, ended));
}

// The end of a wait must be told on the failing path as well; otherwise a host that shows the wait
// would go on showing it after the attempt is over.
TEST_F(BatchRunnerAttempt, AnEraseThatRunsOutOfTimeEndsItsWaitToo) {
  std::vector<std::optional<LongWait>> waits;
  host.onLongWait = [&](const std::optional<LongWait>& wait) { waits.push_back(wait); };
  scriptInstalledUpToSystemImage();
  const std::string written =
      replies::systemWritten("Zel", kSystemImageName, kSystemImageSize, kSystemImageCrc)[0];
  // The reply stops just before the board confirms the erase, so the step's expected text never
  // comes. The search has to hit: on npos, substr would keep the whole reply and the erase would
  // succeed.
  exp.then(written.substr(0, written.find("Erased")));

  const FlashResult result = flash(exp, settings(), host, record);

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.err->text(), "expect: timer expired after 90 seconds");
  // One begin and one end, and no write entry: the cp.b that would follow the erase is never
  // started.
  EXPECT_THAT(waits,
              ElementsAre(LongWait{{FlashWork::Kind::erase, kSystemImagePart}, 90s}, std::nullopt));
}

// The report of a download that got no answer.
std::string downloadUnanswered(const std::string& prompt, const std::string& file) {
  // The text begins with the command's echo, so a caller puts the prompt in front of it. The
  // prompt straight after "starting again" is what makes this a failure; the same line followed by
  // a new download attempt is not one, as DownloadRetriesAreNoFailure shows.
  return "tftp 0x80060000 " + file + "\r\nLoading: T T T T T T T T T T \r\n" +
         "Retry count exceeded; starting again\r\n" + prompt + "> ";
}

// Each case scripts the board up to one point of the attempt and then checks the whole failure
// record: the step, whether it timed out, the board's line, the address pair in use and the image.
// Step, addresses and image must agree with each other, since together they describe one place in
// the attempt.
TEST_F(BatchRunnerAttempt, FailedStepSaysWhereTheAttemptStopped) {
  // This prefix stops at the prompt, before the addresses are set, so each old-bootloader case
  // adds that reply itself. The prefix for the system image below already includes it.
  const std::vector<std::string> upToOldPrompt = {replies::linuxShell(), replies::oldBanner(),
                                                  replies::prompt("ab12")};
  const std::vector<std::string> upToSystemImage = {
      replies::linuxShell(), replies::installedBanner(), replies::prompt("kestrel"),
      replies::addressesSet("10.0.0.5", "10.0.0.24", "kestrel")};
  // The script is taken by value, so appending to it leaves the shared prefix unchanged for the
  // next case.
  const auto with = [](std::vector<std::string> script, const std::vector<std::string>& more) {
    script.insert(script.end(), more.begin(), more.end());
    return script;
  };
  const std::string tried[][2] = {{"10.0.0.5", "10.0.0.24"},
                                  {"172.16.0.3", "172.16.0.24"},
                                  {"10.0.0.5", "10.0.0.24"},
                                  {"172.16.0.3", "172.16.0.24"}};
  std::vector<std::string> fourPings = {replies::linuxShell(), replies::installedBanner(),
                                        replies::prompt("kestrel")};
  for (const auto& [server, ip] : tried) {
    fourPings.push_back(replies::pingFails(server, ip, "kestrel"));
  }
  // A case without a board line ends in a time-out: a download of 1 byte never shows the expected
  // size, and an empty reply never shows anything. A case with one ends on the error that U-Boot
  // printed.
  const struct {
    const char* name;
    std::vector<std::string> script;
    FlashStep step;
    const char* server;
    const char* ip;
    // Set only where the failed step is a download; for a ping or any other step the name stays
    // empty.
    std::string image;
    std::string boardLine = "";  // set: U-Boot stated the error; no time-out
  } cases[] = {
      {"the bootloader's download of the wrong size",
       with(upToOldPrompt,
            {replies::addressesSet("10.0.0.5", "10.0.0.24", "ab12"),
             replies::bootloaderWritten("ab12", kBootloaderName, 1, kBootloaderCrc)[0]}),
       FlashStep::bootloaderDownload, "10.0.0.5", "10.0.0.24", kBootloaderName},
      {"the bootloader batch before its download",
       with(upToOldPrompt, {replies::addressesSet("10.0.0.5", "10.0.0.24", "ab12"), ""}),
       FlashStep::other, "10.0.0.5", "10.0.0.24", ""},
      {"the system image's download",
       with(upToSystemImage, {"printenv board\r\nboard=Zel\r\nkestrel> " +
                              downloadUnanswered("kestrel", kSystemImageName)}),
       FlashStep::systemDownload, "10.0.0.5", "10.0.0.24", kSystemImageName,
       "Retry count exceeded; starting again"},
      {"the board name", with(upToSystemImage, {"printenv board\r\nkestrel> "}), FlashStep::other,
       "10.0.0.5", "10.0.0.24", ""},
      {"four pings", fourPings, FlashStep::ping, "172.16.0.3", "172.16.0.24", "",
       "ping failed; host 172.16.0.3 is not alive"},
      {"a download the server refused",
       with(upToSystemImage,
            {"printenv board\r\nboard=Zel\r\nkestrel> tftp 0x80060000 " + kSystemImageName +
             "\r\nUsing eth0 device\r\nLoading: *\r\nTFTP error: 'File not found' (1)\r\n"
             "Starting again\r\n\r\nkestrel> "}),
       FlashStep::systemDownload, "10.0.0.5", "10.0.0.24", kSystemImageName,
       "TFTP error: 'File not found' (1)"},
      {"a download on the addresses a failed ping moved to",
       {replies::linuxShell(), replies::installedBanner(), replies::prompt("kestrel"),
        replies::pingFails("10.0.0.5", "10.0.0.24", "kestrel"),
        replies::addressesSet("172.16.0.3", "172.16.0.24", "kestrel"),
        "printenv board\r\nboard=Zel\r\nkestrel> " +
            downloadUnanswered("kestrel", kSystemImageName)},
       FlashStep::systemDownload,
       "172.16.0.3",
       "172.16.0.24",
       kSystemImageName,
       "Retry count exceeded; starting again"},
  };
  for (const auto& c : cases) {
    replaceBootloader = false;  // an old bootloader's case switches it on
    test::ScriptedExpecter board(c.script);
    // Taken before the run, as a lower bound for the failed step's start. The steady clock can't
    // go backwards, so a change of the system time can't upset the comparison.
    const auto before = std::chrono::steady_clock::now();

    // A fresh record for each case, so that what one case's failed write left behind can't steer
    // the next.
    FlashRecord rec;

    const FlashResult result = flash(board, settings(), host, rec);

    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.failed.step, c.step) << c.name;
    // A failure is either a time-out or an error the board stated, so this flag and the board's
    // line must exclude each other.
    EXPECT_EQ(result.failed.timedOut, c.boardLine.empty()) << c.name;
    EXPECT_EQ(result.failed.boardLine, c.boardLine) << c.name;
    EXPECT_GE(result.failed.started, before) << c.name;
    EXPECT_EQ(result.failed.serverIp, c.server) << c.name;
    EXPECT_EQ(result.failed.boardIp, c.ip) << c.name;
    EXPECT_EQ(result.failed.image.name, c.image) << c.name;
  }
}

// U-Boot states these errors at once: each ends its step then, with the board's line in the
// error, and the record shows what the erase left. Neither a refused erase nor a protection
// warning lets a cp.b go out.
TEST_F(BatchRunnerAttempt, BoardErrorsEndTheirStepAtOnceWithTheBoardsLine) {
  const std::string named = "printenv board\r\nboard=Zel\r\nkestrel> ";
  const std::string downloaded =
      named + replies::download(kSystemImageName, kSystemImageSize) +
      replies::downloadChecked("kestrel", kSystemImageSize, kSystemImageCrc);
  // The length is the image's own, not rounded. With sectors of 0x10000 bytes, 0x6a0004 bytes fill
  // 106 sectors and 4 bytes of another, hence the 107 sectors in the replies.
  const std::string erase = "kestrel> erase 0x9f050000 +0x6a0004\r\n";
  // Ends with the echo of the cp.b, so a copy case adds only the board's answer to it. The erase
  // has succeeded by then, which is why each of those cases expects the region as beingWritten.
  const std::string erased = downloaded + erase + "\r\n....... Erased 107 sectors\r\n" +
                             "kestrel> printenv serverip\r\nserverip=10.0.0.5\r\nkestrel> "
                             "cp.b $fileaddr 0x9f050000 $filesize\r\n";
  // The closing "Erased 107 sectors" comes even when all 107 are protected, so it proves nothing
  // about the erase; the warning before it has to decide.
  const struct {
    const char* name;
    std::string said;
    std::string line;     // the board's line the error quotes
    std::string command;  // what it answered
    FlashStep step;
    // What the record must say of the region after the failure. It is asFound only where no sector
    // can have been erased: a refused download, a refused erase, or 107 of 107 sectors protected.
    // With 1 of 107 protected the other 106 are gone, so it is beingWritten.
    RegionState system;
  } cases[] = {
      {"a refused download",
       named + "tftp 0x80060000 " + kSystemImageName +
           "\r\nUsing eth0 device\r\nLoading: *\b\r\nTFTP error: 'File not found' (1)\r\n"
           "Not retrying...\r\nkestrel> ",
       "TFTP error: 'File not found' (1)", "tftp 0x80060000 " + kSystemImageName,
       FlashStep::systemDownload, RegionState::asFound},
      {"an erase beyond the flash",
       downloaded + erase +
           "Error: end address (0x9fffffff) not in flash!\r\nBad address format\r\n",
       "Error: end address (0x9fffffff) not in flash!", "erase 0x9f050000 +0x6a0004",
       FlashStep::other, RegionState::asFound},
      {"an erase without the command",
       downloaded + erase + "Unknown command 'erase' - try 'help'\r\n",
       "Unknown command 'erase' - try 'help'", "erase 0x9f050000 +0x6a0004", FlashStep::other,
       RegionState::asFound},
      {"every sector of the range protected",
       downloaded + erase +
           "- Warning: 107 protected sectors will not be erased!\r\n done\r\n"
           "Erased 107 sectors\r\nkestrel> ",
       "- Warning: 107 protected sectors will not be erased!", "erase 0x9f050000 +0x6a0004",
       FlashStep::other, RegionState::asFound},
      {"some sectors of the range protected",
       downloaded + erase +
           "- Warning: 1 protected sectors will not be erased!\r\n...... done\r\n"
           "Erased 107 sectors\r\nkestrel> ",
       "- Warning: 1 protected sectors will not be erased!", "erase 0x9f050000 +0x6a0004",
       FlashStep::other, RegionState::beingWritten},
      {"a copy onto unerased flash", erased + "Copy to Flash... Flash not Erased\r\nkestrel> ",
       "Copy to Flash... Flash not Erased", "cp.b $fileaddr 0x9f050000 $filesize", FlashStep::other,
       RegionState::beingWritten},
      {"a copy onto protected sectors",
       erased + "Copy to Flash... Can't write to protected Flash sectors\r\nkestrel> ",
       "Copy to Flash... Can't write to protected Flash sectors",
       "cp.b $fileaddr 0x9f050000 $filesize", FlashStep::other, RegionState::beingWritten},
      {"a copy that timed out",
       erased + "Copy to Flash... Flash buffer write timeout at address 9f060000 data 0\r\n"
                "Timeout writing to Flash\r\nkestrel> ",
       "Timeout writing to Flash", "cp.b $fileaddr 0x9f050000 $filesize", FlashStep::other,
       RegionState::beingWritten},
  };
  for (const auto& c : cases) {
    FlashRecord rec;
    // All of a case's text is the answer to one batch, the system image's, so the steps before the
    // failing one are matched from the same reply.
    test::ScriptedExpecter board(
        {replies::linuxShell(), replies::installedBanner(), replies::prompt("kestrel"),
         replies::addressesSet("10.0.0.5", "10.0.0.24", "kestrel"), c.said});
    std::ostringstream hinted;
    Output err(hinted);
    Host quiet{out, interfaces, test::kNoPauses};
    quiet.err = &err;

    const FlashResult result = flash(board, settings(), quiet, rec);

    ASSERT_FALSE(result.ok()) << c.name;
    // Only the protection warnings get this introduction; the other errors begin directly with
    // U-Boot's answer.
    const std::string prefix =
        c.line.starts_with("- Warning") ? "the board protects this flash: " : "";
    EXPECT_EQ(result.err->text(),
              prefix + "U-Boot answered \"" + c.line + "\" to \"" + c.command + "\"")
        << c.name;
    // The board's line ends the step, so the error must not pass for a time-out even though the
    // expected text never came.
    EXPECT_FALSE(result.err->isTimeout()) << c.name;
    EXPECT_EQ(result.failed.step, c.step) << c.name;
    EXPECT_EQ(result.failed.boardLine, c.line) << c.name;
    EXPECT_EQ(rec.state(Region::systemImage), c.system) << c.name;
    // Looks at what was really sent, not at the reply: the copy must have gone out exactly where
    // it is the command that failed, and never after a failed erase.
    const bool copied = std::count(board.sent().begin(), board.sent().end(),
                                   "cp.b $fileaddr 0x9f050000 $filesize\n") > 0;
    EXPECT_EQ(copied, c.command.starts_with("cp.b")) << c.name;
  }
}

// A protection warning over the bootloader's erase: with all four sectors protected the old
// bootloader was never touched and nothing is half-written; with fewer, part of it was erased.
TEST_F(BatchRunnerAttempt, ProtectedBootloaderSectorsDecideWhetherItIsHalfWritten) {
  // The bootloader's region is 0x40000 bytes, four sectors of 0x10000. With 4 protected nothing
  // was erased; with 1 protected, three were.
  for (const int protectedSectors : {4, 1}) {
    FlashRecord rec;
    const auto written =
        replies::bootloaderWritten("ab12", kBootloaderName, kBootloaderSize, kBootloaderCrc);
    std::string write = written[2];
    // The erase's normal output is cut off and the warning put in its place. "Erased 4 sectors" is
    // the same in both rounds, so only the number in the warning can tell them apart.
    write = write.substr(0, write.find("\r\n\r\n.... Erased")) +
            fmt::format(
                "\r\n- Warning: {} protected sectors will not be erased!\r\n done\r\n"
                "Erased 4 sectors\r\nab12> ",
                protectedSectors);
    test::ScriptedExpecter board(
        {replies::linuxShell(), replies::oldBanner(), replies::prompt("ab12"),
         replies::addressesSet("10.0.0.5", "10.0.0.24", "ab12"), written[0], written[1], write});
    const Host quiet{out, interfaces, test::kNoPauses};

    const FlashResult result = flash(board, settings(), quiet, rec);

    ASSERT_FALSE(result.ok()) << protectedSectors;
    EXPECT_THAT(result.err->text(), ::testing::StartsWith("the board protects this flash"));
    // 4 < 4 is false, so the untouched bootloader is not reported as half-written; 1 < 4 is true,
    // since three sectors are already erased.
    EXPECT_EQ(rec.beingWrittenByThisRun(Region::bootloader), protectedSectors < 4)
        << protectedSectors;
    // Holds in both rounds: even a partly erased region gets no copy, because the protected sector
    // would keep its old content.
    EXPECT_THAT(board.sent(), Not(Contains("cp.b $fileaddr 0x9f000000 $filesize\n")));
  }
}

// A download's retry count and its time-out marks are no failure: U-Boot goes on by itself.
TEST_F(BatchRunnerAttempt, DownloadRetriesAreNoFailure) {
  scriptInstalledUpToSystemImage();
  auto system = replies::systemWritten("Zel", kSystemImageName, kSystemImageSize, kSystemImageCrc);
  // After "starting again" comes a new "Using eth0 device" and more progress, not a prompt. That
  // is the difference from a download U-Boot has given up.
  const std::string retried =
      "Loading: T T T T T T T T T T \r\nRetry count exceeded; starting "
      "again\r\nUsing eth0 device\r\nLoading: ####";
  // Only the word "Loading: " is replaced, so the rest of the normal reply follows the retry and
  // completes the download. If the word were not in the reply, replace would throw
  // std::out_of_range.
  system[0].replace(system[0].find("Loading: "), std::string("Loading: ").size(), retried);
  exp.then(system);

  const FlashResult result = flash(exp, settings(), host, record);

  // The streamed text is evaluated only when the expectation fails, so the error is not
  // dereferenced after a success.
  EXPECT_TRUE(result.ok()) << result.err->text();
}

// The hand-over to the new system in each form a bootloader prints it.
TEST_F(BatchRunnerAttempt, HandOverIsAnyOfItsForms) {
  for (const char* said : {"## Transferring control to Linux (at address 80060000) ...\r\n",
                           "\r\nStarting kernel ...\r\n\r\n",
                           "[    0.000000] Linux version 4.4.92 (builder@zel)\r\n"}) {
    FlashRecord rec;
    auto system =
        replies::systemWritten("Zel", kSystemImageName, kSystemImageSize, kSystemImageCrc);
    // Replaces the answer to the reset, the last step of the update. The text after the banner is
    // the only thing that differs between the rounds, so each form has to end the attempt by
    // itself.
    system[2] = std::string("reset\r\n\r\nU-Boot 2016.09\r\n") + said;
    test::ScriptedExpecter board({replies::linuxShell(), replies::installedBanner(),
                                  replies::prompt("kestrel"),
                                  replies::addressesSet("10.0.0.5", "10.0.0.24", "kestrel")});
    board.then(system);
    const Host quiet{out, interfaces, test::kNoPauses};

    const FlashResult result = flash(board, settings(), quiet, rec);

    EXPECT_TRUE(result.ok()) << said;
  }
}

// The note for the next run is written before the erase goes out: the record changes as the
// erase's send begins.
TEST_F(BatchRunnerAttempt, RecordChangesBeforeTheEraseIsSent) {
  std::vector<std::pair<std::size_t, bool>> changes;  // sends so far, bootloader being written
  // Declared before the record because the record's callback reads the board's list of sends.
  test::ScriptedExpecter board;
  // The callback runs at each change and notes how many sends had gone out by then. That count is
  // also the index the next send will get.
  FlashRecord rec([&](const FlashRecord& r) {
    changes.emplace_back(board.sent().size(), r.beingWritten(Region::bootloader));
  });
  board.then({replies::linuxShell(), replies::oldBanner(), replies::prompt("ab12"),
              replies::addressesSet("10.0.0.5", "10.0.0.24", "ab12")});
  board.then(replies::bootloaderWritten("ab12", kBootloaderName, kBootloaderSize, kBootloaderCrc));
  const Host quiet{out, interfaces, test::kNoPauses};

  (void)flash(board, settings(), quiet, rec);  // ends after the environment's erase

  // The region's full 0x40000 bytes are erased, although the bootloader file is shorter.
  const auto erase =
      std::find(board.sent().begin(), board.sent().end(), "erase 0x9f000000 +0x40000\n");
  ASSERT_NE(erase, board.sent().end());
  ASSERT_FALSE(changes.empty());
  // If the erase is at index 12, twelve sends came before it, so a change noted at 12 came before
  // the erase went out; one noted at 13 would have come too late, as a run cut off in between
  // would leave no trace of the erase.
  EXPECT_EQ(changes[0],
            std::make_pair(static_cast<std::size_t>(erase - board.sent().begin()), true));
  EXPECT_FALSE(rec.beingWritten(Region::bootloader)) << "read back whole";
  // The script has no reply for saving the board name, so the attempt stops with the environment
  // erased and the record must still say so.
  EXPECT_TRUE(rec.beingWritten(Region::environment)) << "erased, the name not saved";
}

}  // namespace
}  // namespace zel::flashing
