// The read-backs (flashing/read_back.h) and what their answers decide in an attempt.
#include "flashing/read_back.h"

#include "flashing/attempt_fixture.h"

namespace zel::flashing {
namespace {

using ReadBackAttempt = FlashTest;

// The board's answer to each crc32 decides whether the attempt goes on past that copy: only a
// read-back that gives the image's checksum, or a bootloader without the command, lets the reset
// that follows it go out.
TEST_F(ReadBackAttempt, ReadBackOfEachCopyDecidesWhetherItsResetGoesOut) {
  // The two good answers name the range by address and size, each from its own prompt: the
  // bootloader is read back by the old one, which is still running, and the system image by the
  // newly installed one.
  const std::string bootloaderFound =
      replies::flashChecked("ab12", 0x9f000000, kBootloaderSize, kBootloaderCrc);
  const std::string systemFound =
      replies::flashChecked("kestrel", 0x9f050000, kSystemImageSize, kSystemImageCrc);
  const std::string bootloaderDiffers =
      "the bootloader read back from flash does not match u-boot-kestrel-lede.bin: CRC-32 "
      "deadbeef, the file's 1a2b3c4d";
  // The two checksums differ only in their last digit, 8c against 8b, so a comparison that looked
  // at less than the full value would let this image pass.
  const std::string systemDiffers = "the system image read back from flash does not match " +
                                    kSystemImageName + ": CRC-32 5e6f7a8c, the file's 5e6f7a8b";
  // The missing command costs a hint but not the attempt. This holds for the system image, where
  // the running bootloader stays intact and can be used to write it again.
  const std::string installedWithoutCrc32 =
      "hint: the board's bootloader (kestrel>) has no crc32 command, so the system image just "
      "written to flash was not read back; only the size of its download was checked.";
  // Where the attempt stops: nowhere (both resets go out), at the bootloader's read-back (the
  // region may hold neither bootloader whole; no reset), or at the system image's (only the
  // reset into the installed bootloader went out).
  enum class Stop { none, atBootloaderCheck, atSystemCheck };
  // The last address printed is start plus size minus one: 0x9f000000 + 0x30000 - 1 = 0x9f02ffff,
  // and 0x9f050000 + 0x6a0004 - 1 = 0x9f6f0003. A wrong checksum ends the attempt at once with
  // both values in the error, while an unanswered read-back ends it by the batch's own limit, 30
  // or 90 seconds, with empty output.
  const struct {
    const char* name;
    std::string bootloaderCheck;  // the board's answers to the two crc32
    std::string systemCheck;
    Stop stop;
    std::string error;
    std::string output;  // the failure's gathered text
    std::string hint;
  } cases[] = {
      {"both match", bootloaderFound, systemFound, Stop::none, "", "", ""},
      {"upper case behind 0x",
       "crc32 0x9f000000 0x30000\r\nCRC32 for 9f000000 ... 9f02ffff ==> 0x1A2B3C4D\r\nab12> ",
       "crc32 0x9f050000 0x6a0004\r\nCRC32 for 9f050000 ... 9f6f0003 ==> 0x5E6F7A8B\r\nkestrel> ",
       Stop::none, "", "", ""},
      {"the bootloader differs",
       replies::flashChecked("ab12", 0x9f000000, kBootloaderSize, 0xdeadbeef), systemFound,
       Stop::atBootloaderCheck, bootloaderDiffers,
       "crc32 0x9f000000 0x30000\r\nCRC32 for 9f000000 ... 9f02ffff ==> deadbeef", ""},
      {"the bootloader's read-back unanswered", "", systemFound, Stop::atBootloaderCheck,
       "expect: timer expired after 30 seconds", "", ""},
      {"the system image differs", bootloaderFound,
       replies::flashChecked("kestrel", 0x9f050000, kSystemImageSize, 0x5e6f7a8c),
       Stop::atSystemCheck, systemDiffers,
       "crc32 0x9f050000 0x6a0004\r\nCRC32 for 9f050000 ... 9f6f0003 ==> 5e6f7a8c", ""},
      {"the system image's read-back unanswered", bootloaderFound, "", Stop::atSystemCheck,
       "expect: timer expired after 90 seconds", "", ""},
      {"an installed bootloader without crc32", bootloaderFound,
       replies::noFlashCheck("kestrel", 0x9f050000, kSystemImageSize), Stop::none, "", "",
       installedWithoutCrc32},
  };
  // Lines of an attempt that gets to the system image. A read-back that fails there prints nothing
  // more on this stream, so the same list serves for success and for that failure.
  const std::vector<std::string> progress = {
      "Rebooting the board",     "Old ZEL detected",
      "Using stop command: ",    "Got shell: ab12",
      "fwShell: ab12",           "Flashing Bootloader",
      "Setting up IP addresses", "Flashing sysupgrade image"};
  for (const auto& c : cases) {
    replaceBootloader = false;
    auto bootloader =
        replies::bootloaderWritten("ab12", kBootloaderName, kBootloaderSize, kBootloaderCrc);
    // Element 3 is the reply to the check after the copy, as the write, the first check and the
    // erase take elements 0 to 2. Only this answer changes; the rest of the script stays that of a
    // good run.
    bootloader[3] = c.bootloaderCheck;
    auto system =
        replies::systemWritten("Zel", kSystemImageName, kSystemImageSize, kSystemImageCrc);
    // Element 1 answers the system image's read-back, behind the reply to its download and write.
    // It is reached only where the bootloader's answer let the attempt go on.
    system[1] = c.systemCheck;
    test::ScriptedExpecter board(
        script({{replies::linuxShell(), replies::oldBanner(), replies::prompt("ab12"),
                 replies::addressesSet("10.0.0.5", "10.0.0.24", "ab12")},
                bootloader,
                {replies::installedBanner(), replies::installedBoardNameSaved("Zel"),
                 replies::addressesSet("10.0.0.5", "10.0.0.24", "kestrel")},
                system}));
    std::ostringstream printed;
    // Hints go to their own stream, so the test can tell them from progress lines and prove that
    // the other cases give none.
    std::ostringstream hinted;
    Output output(printed);
    Output err(hinted);
    Host both{output, interfaces, test::kNoPauses};
    both.err = &err;

    FlashRecord rec;

    const FlashResult result = flash(board, settings(), both, rec);

    if (c.stop == Stop::none) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.err->text();
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.err->text(), c.error) << c.name;
      EXPECT_EQ(result.output, c.output) << c.name;
    }
    const bool atBootloader = c.stop == Stop::atBootloaderCheck;
    // Only a stop at the bootloader's read-back leaves that region open in this run. At the system
    // image's check the new bootloader has already been confirmed and started, so its region no
    // longer counts as being written.
    EXPECT_EQ(rec.beingWrittenByThisRun(Region::bootloader), atBootloader) << c.name;
    if (atBootloader) {
      // The result names the prompt at which the board still waits, so that the writing can be
      // taken up from there. The console does not count as silent even in the case where the
      // read-back itself got no answer.
      EXPECT_EQ(result.promptName, "ab12") << c.name;
      EXPECT_FALSE(result.consoleSilent) << c.name;
    }
    // One reset starts the installed bootloader and the other follows the system image's
    // read-back. The count therefore shows which checks passed: 2 for both, 1 for the bootloader's
    // only, 0 for neither.
    const int resets = c.stop == Stop::none ? 2 : c.stop == Stop::atSystemCheck ? 1 : 0;
    EXPECT_EQ(std::count(board.sent().begin(), board.sent().end(), "reset\n"), resets) << c.name;
    // A stop at the bootloader's check drops the last two lines, the address set-up and the system
    // image, and ends the list with "Flashing Bootloader".
    EXPECT_EQ(test::linesOf(printed.str()),
              std::vector<std::string>(progress.begin(), progress.end() - (atBootloader ? 2 : 0)))
        << c.name;
    EXPECT_EQ(test::linesOf(hinted.str()),
              c.hint.empty() ? std::vector<std::string>() : std::vector<std::string>{c.hint})
        << c.name;
  }
}

// A board that answers the reboot stage at a bootloader's prompt, with its bootloader region not
// left being written by this run, has that region read back first; the answer, the prompt (the
// installed bootloader's or an old one's), the earlier run's note and -bl decide what follows.
TEST_F(ReadBackAttempt, BoardAtAPromptHasItsBootloaderReadBackFirst) {
  // The prompt is a parameter because the write may start from either bootloader, and the replies
  // have to end with the prompt of the one that is running.
  const auto written = [](const std::string& name) {
    return replies::bootloaderWritten(name, kBootloaderName, kBootloaderSize, kBootloaderCrc);
  };
  // Replies after a bootloader write: the banner, the saved board name and the addresses, which
  // must be set again under the installed bootloader. Scripts that write nothing leave this group
  // out and go straight from the addresses to the system image.
  const std::vector<std::string> installed = {
      replies::installedBanner(), replies::installedBoardNameSaved("Zel"),
      replies::addressesSet("10.0.0.5", "10.0.0.24", "kestrel")};
  const auto system =
      replies::systemWritten("Zel", kSystemImageName, kSystemImageSize, kSystemImageCrc);
  const auto readBack = [](const std::string& name, std::uint32_t crc) {
    return replies::flashChecked(name, 0x9f000000, kBootloaderSize, crc);
  };
  const std::string noCrc32 = replies::noFlashCheck("kestrel", 0x9f000000, kBootloaderSize);
  // This bootloader prints "=" where the others print "==>". The checksum must still be found, or
  // a whole bootloader would be treated as one that cannot be read back.
  const std::string otherForm =
      "crc32 0x9f000000 0x30000\r\nCRC32 for 9f000000 ... 9f02ffff = 1a2b3c4d\r\nkestrel> ";
  const std::string addresses = replies::addressesSet("10.0.0.5", "10.0.0.24", "kestrel");
  const std::string goOn =
      "The board waits at its bootloader prompt kestrel>; going on from there.";
  const std::string writeAgain =
      "The board waits at its bootloader prompt kestrel>, and an earlier run left its bootloader "
      "being written; writing the bootloader again from there. Do not reset or power off the "
      "board.";
  const std::vector<std::string> toTheEnd = {"Setting up IP addresses",
                                             "Flashing sysupgrade image"};
  // The checksum of one erased sector of 0x10000 bytes. A sector that reads back with this value
  // counts as empty, without its contents being fetched.
  const std::uint32_t erased = erasedCrc32(0x10000);
  // Another build: every sector holds something, the last one nothing, as the image leaves it.
  const std::string anotherBuild =
      replies::sectorsChecked("kestrel", {0x11111111, 0x22222222, 0x33333333, erased});
  // The count is of erased sectors, including the last one that the image leaves empty. A copy cut
  // after its first sector thus reads 3 of 4, and an erase with no copy after it reads 4 of 4.
  const auto cutLine = [](int erasedSectors) {
    return fmt::format(
        "The board waits at its bootloader prompt kestrel>, and its bootloader "
        "region reads back as cut: {} of 4 sectors erased; writing the bootloader "
        "again from there. Do not reset or power off the board.",
        erasedSectors);
  };
  // A matching checksum ends the question. A different one leads to a read-back sector by sector:
  // too many empty sectors mean a cut copy, written again even without a note or -bl. Otherwise it
  // is another build, left alone unless -bl or a note says so, and the note is dropped if its
  // checksum from before the erase still fits. Without crc32 the note decides alone: with it the
  // installed bootloader is written again from the prompt, without it the button is asked for.
  const struct {
    const char* name;
    bool replaceBootloader;
    bool noted;  // an earlier run's note says the bootloader was being written
    std::vector<std::string> script;
    std::vector<std::string> lines;  // before "Setting up IP addresses", "Flashing sysupgrade..."
    bool writes;                     // the bootloader's erase is sent
    // The default lets the cases without a recorded checksum leave this field out. Only the stale
    // note gives one, deadbeef, which equals what the board reads back and so shows that the noted
    // erase never touched this flash.
    std::optional<std::uint32_t> before = std::nullopt;  // the note's checksum before its erase
  } cases[] = {
      {"a stale note: the region reads back as before the note's erase",
       false,
       true,
       script(
           {{"\r\nkestrel> ", readBack("kestrel", 0xdeadbeef), anotherBuild, addresses}, system}),
       {"The note of an earlier run says this board's bootloader was being written, but its "
        "region reads back as it was before that run's erase (CRC-32 deadbeef): the note is "
        "stale or another board's, and is dropped.",
        "The board waits at its bootloader prompt kestrel>; its bootloader differs from "
        "u-boot-kestrel-lede.bin (CRC-32 deadbeef, the file's 1a2b3c4d) but reads back whole: "
        "another build of it, written only when -bl asks; going on from there.",
        "Got shell: kestrel"},
       false,
       0xdeadbeef},
      {"the installed bootloader reads back whole",
       false,
       false,
       script({{"\r\nkestrel> ", readBack("kestrel", kBootloaderCrc), addresses}, system}),
       {goOn, "Got shell: kestrel"},
       false},
      {"whole, and -bl asks for it",
       true,
       false,
       script({{"\r\nkestrel> ", readBack("kestrel", kBootloaderCrc), addresses},
               written("kestrel"),
               installed,
               system}),
       {goOn, "Got shell: kestrel", "Flashing Bootloader"},
       true},
      {"another build of the installed bootloader, and nothing says it was being written",
       false,
       false,
       script(
           {{"\r\nkestrel> ", readBack("kestrel", 0xdeadbeef), anotherBuild, addresses}, system}),
       {"The board waits at its bootloader prompt kestrel>; its bootloader differs from "
        "u-boot-kestrel-lede.bin (CRC-32 deadbeef, the file's 1a2b3c4d) but reads back whole: "
        "another build of it, written only when -bl asks; going on from there.",
        "Got shell: kestrel"},
       false},
      {"a copy cut after its first sector, no note, no -bl: written from the prompt",
       false,
       false,
       script(
           {{"\r\nkestrel> ", readBack("kestrel", 0xdeadbeef),
             replies::sectorsChecked("kestrel", {0x11111111, erased, erased, erased}), addresses},
            written("kestrel"),
            installed,
            system}),
       {cutLine(3), "Flashing Bootloader"},
       true},
      {"an erase cut off, no note, no -bl: written from the prompt",
       false,
       false,
       script({{"\r\nkestrel> ", readBack("kestrel", 0x43757903),
                replies::sectorsChecked("kestrel", {erased, erased, erased, erased}), addresses},
               written("kestrel"),
               installed,
               system}),
       {cutLine(4), "Flashing Bootloader"},
       true},
      {"another build, and the note says it was being written",
       false,
       true,
       script({{"\r\nkestrel> ", readBack("kestrel", 0xdeadbeef), anotherBuild, addresses},
               written("kestrel"),
               installed,
               system}),
       {writeAgain, "Flashing Bootloader"},
       true},
      {"no crc32, and no note",
       false,
       false,
       script({{"\r\nkestrel> ", noCrc32, replies::installedBanner(), replies::prompt("kestrel"),
                addresses},
               system}),
       {"Reboot the board using ZEL RST button", "Using stop command: hover", "Got shell: kestrel"},
       false},
      {"a checksum in another form, read as well",
       false,
       false,
       script({{"\r\nkestrel> ", otherForm, addresses}, system}),
       {goOn, "Got shell: kestrel"},
       false},
      {"no crc32, and the note",
       false,
       true,
       script({{"\r\nkestrel> ", noCrc32, addresses}, written("kestrel"), installed, system}),
       {writeAgain, "Flashing Bootloader"},
       true},
      {"an old bootloader, and the new one in the flash already",
       false,
       false,
       script({{"\r\nab12> ", readBack("ab12", kBootloaderCrc),
                "erase 0x9f040000 +0x10000\r\n\r\n. Erased 1 sectors\r\nab12> reset\r\n"},
               installed,
               system}),
       {"The board waits at its old bootloader's prompt ab12>, and its flash holds "
        "u-boot-kestrel-lede.bin already; going on with the bootloader replacement after its "
        "write."},
       false},
      {"an old bootloader",
       false,
       false,
       script({{"\r\nab12> ", readBack("ab12", 0x0badf00d),
                replies::sectorsChecked("ab12", {0x1, 0x2, 0x3, 0x4}),
                replies::addressesSet("10.0.0.5", "10.0.0.24", "ab12")},
               written("ab12"),
               installed,
               system}),
       {"The board waits at its bootloader prompt ab12>; going on from there.", "Got shell: ab12",
        "fwShell: ab12", "Flashing Bootloader"},
       true},
      {"an old bootloader without crc32",
       false,
       false,
       script({{"\r\nab12> ", replies::noFlashCheck("ab12", 0x9f000000, kBootloaderSize),
                replies::addressesSet("10.0.0.5", "10.0.0.24", "ab12")},
               written("ab12"),
               installed,
               system}),
       {"The board waits at its bootloader prompt ab12>; going on from there.", "Got shell: ab12",
        "fwShell: ab12", "Flashing Bootloader"},
       true},
  };
  for (const auto& c : cases) {
    // The fixture's field keeps its value between passes, so each case sets it, including those
    // that want it off.
    replaceBootloader = c.replaceBootloader;
    FlashRecord rec;
    // The environment is never noted as erased here, so no question for the board's name gets in
    // between and the scripts hold only the read-back's own replies.
    rec.startFromNote(c.noted, false, c.before);
    test::ScriptedExpecter board(c.script);
    std::ostringstream printed;
    Output output(printed);
    const Host quiet{output, interfaces, test::kNoPauses};

    const FlashResult result = flash(board, settings(), quiet, rec);

    // All cases succeed in the end; they differ in the way there, which the printed lines and the
    // erase count below tell apart.
    EXPECT_TRUE(result.ok()) << c.name << ": " << result.err->text();
    std::vector<std::string> expected = c.lines;
    expected.insert(expected.end(), toTheEnd.begin(), toTheEnd.end());
    EXPECT_EQ(test::linesOf(printed.str()), expected) << c.name;
    // Index 0 is the batch that finds the prompt, so the read-back must be the very next thing
    // sent. A reset or a write before it would act on a bootloader whose state is not yet known.
    EXPECT_EQ(board.batches()[1].steps[0].text, "crc32 0x9f000000 0x30000\n") << c.name;
    // The board is at a bootloader's prompt and not in Linux, so the shell's reboot command would
    // have no meaning there.
    EXPECT_THAT(board.sent(), Not(Contains("reboot -f\n"))) << c.name;
    // The full erase command is counted, so the environment's erase at 0x9f040000, which the old
    // bootloader with the new image in its flash still goes through, does not count as a write of
    // the bootloader.
    EXPECT_EQ(std::count(board.sent().begin(), board.sent().end(), "erase 0x9f000000 +0x40000\n"),
              c.writes ? 1 : 0)
        << c.name;
    // Whichever way a note was dealt with, it must be settled by the end: dropped as stale, or
    // ended by a write that passed its check. Left standing, it would make the next attempt write
    // the bootloader again.
    EXPECT_FALSE(rec.beingWritten(Region::bootloader)) << c.name;
    // Only a write by this attempt counts as a replacement. Where the flash already held the new
    // image, the attempt finished the earlier run's work without copying anything, and the answer
    // is still false.
    EXPECT_EQ(rec.bootloaderReplaced(), c.writes) << c.name;
  }
}

}  // namespace
}  // namespace zel::flashing
