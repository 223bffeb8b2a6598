// The hints after a failed step, judged from the step and the file server's records: one table
// of cases, each with its exact lines.
#include "flashing/diagnosis.h"

#include <gtest/gtest.h>

#include "flashing/flash_fixture.h"

namespace zel::flashing {
namespace {

using namespace std::chrono_literals;
using fileserver::TransferEnd;
using fileserver::TransferRecord;
using test::kBootloaderName;
using test::kBootloaderSize;
using test::kSystemImageName;
using test::kSystemImageSize;

// A fixed point one hour after the clock's epoch, so the cases never depend on when the test runs,
// and times on both sides of the step's start can be formed by adding or subtracting seconds.
const auto kStarted = std::chrono::steady_clock::time_point() + 1h;

// Compared character for character as the tail of the Windows hint. The inner quotes belong to the
// command, because the rule's name contains a space.
const std::string kNetsh =
    "netsh advfirewall firewall add rule name=\"zelflash TFTP\" dir=in action=allow protocol=UDP "
    "localport=69";

FailedStep step(FlashStep kind) {
  FailedStep f;
  f.step = kind;
  f.started = kStarted;
  f.timedOut = true;
  f.serverIp = "10.0.0.5";
  f.boardIp = "10.0.0.24";
  // The image is filled in for the two downloads alone, since their hints name the file and its
  // size. A ping or another step keeps the default image, and the hints expected for those name no
  // file.
  if (kind == FlashStep::bootloaderDownload) {
    f.image = {kBootloaderName, kBootloaderSize};
  } else if (kind == FlashStep::systemDownload) {
    f.image = {kSystemImageName, kSystemImageSize};
  }
  return f;
}

// A request from the board for the bootloader image, made during the step, and how far it came.
TransferRecord transfer(std::int64_t acknowledged, TransferEnd end, int timeouts = 0,
                        std::string why = "") {
  // The defaults describe a request that belongs to the failed bootloader download: the same
  // address as `boardIp` in step(), the same file name and the same size. A case about a mismatch
  // changes one of these afterwards through from(), before() or a direct assignment.
  TransferRecord r;
  r.clientAddress = "10.0.0.24";
  r.clientPort = 2070;
  r.filename = kBootloaderName;
  // Two seconds after the start puts the request inside the step. The time matters because hints()
  // must pass over records from before the step; before() moves the same record to the other side
  // of that limit.
  r.requested = kStarted + 2s;
  r.size = kBootloaderSize;
  // Together with `size` this gives the "stopped at" figures. For example, 57252 is 39 blocks of
  // 1468 bytes, which agrees with the reason "sending block 40" in the case that uses it.
  r.acknowledged = acknowledged;
  r.timeouts = timeouts;
  r.end = end;
  r.why = std::move(why);
  return r;
}

TransferRecord from(std::string address, std::string filename, TransferRecord r) {
  r.clientAddress = std::move(address);
  r.filename = std::move(filename);
  return r;
}

// One second before the start, as a leftover of an earlier attempt would be. Even a complete
// transfer must then count for nothing: its case expects the same lines as the case with no
// records at all.
TransferRecord before(TransferRecord r) {
  r.requested = kStarted - 1s;
  return r;
}

// `addresses` addresses from 10.0.0.100 on, each with `refused` requests refused and `cutOff`
// cut off under the caps.
std::vector<fileserver::CrowdCount> crowdedFrom(int addresses, std::uint64_t refused,
                                                std::uint64_t cutOff) {
  // A hint's request total is the sum of both counts over the addresses: 16 addresses with 90
  // refused and 3 cut off each give 16 * 93 = 1488.
  std::vector<fileserver::CrowdCount> counts;
  for (int i = addresses - 1; i >= 0; --i) {  // in no order of their own
    counts.push_back({"10.0.0." + std::to_string(100 + i), refused, cutOff});
  }
  return counts;
}

// The first of two lines expected when nothing was heard during the step. It names the bootloader
// image, so it fits bootloader downloads only.
const std::string kNoRequest =
    "hint: the board was to download u-boot-kestrel-lede.bin from 10.0.0.5, but the file server "
    "on this computer heard no request at all.";
// Left open after "and " because the advice that follows depends on the platform: each case
// appends either the general firewall remark or the Windows command.
const std::string kUnreachable =
    "hint: the board at 10.0.0.24 cannot reach this computer at 10.0.0.5: check the cable, and ";

TEST(Hints, JudgeTheFailedStepFromBothSides) {
  const TransferRecord done = transfer(kBootloaderSize, TransferEnd::done);
  // A console that went away differs from a timeout by `timedOut` alone. With no line from the
  // board either, nothing can be said about the cause, and the case expects no hints.
  FailedStep consoleGone = step(FlashStep::bootloaderDownload);
  consoleGone.timedOut = false;
  FailedStep pingGone = step(FlashStep::ping);
  pingGone.timedOut = false;
  // 1468 * 100 is the 146800 in the expected text. The file name and size must be changed to the
  // system image's as well, because a record under another name would be reported as a request for
  // a different file.
  TransferRecord systemStopped = transfer(1468 * 100, TransferEnd::running, 2);
  systemStopped.filename = kSystemImageName;
  systemStopped.size = kSystemImageSize;
  TransferRecord sizeUnknown = transfer(512, TransferEnd::running, 1);
  // A negative size stands for unknown. The hint must then leave out the total and say "stopped at
  // 512 bytes", not "512 of" some number.
  sizeUnknown.size = -1;

  const struct {
    // Printed when a case fails, which is the one way to tell the rows apart, as they all share a
    // single assertion.
    const char* name;
    FailedStep failed;
    // The order of the records is free. In the case with 2936, all and 0 bytes acknowledged, the
    // complete transfer in the middle decides the hint.
    std::vector<TransferRecord> records;
    bool windows;
    // The complete result in order, so an extra line fails a case just as a missing one does. An
    // empty list means that hints() must stay silent.
    std::vector<std::string> lines;
    std::vector<fileserver::CrowdCount> crowded = {};
  } cases[] = {
      {"no request",
       step(FlashStep::bootloaderDownload),
       {},
       false,
       {kNoRequest, kUnreachable + "that no firewall here drops UDP port 69."}},
      {"no request, on Windows",
       step(FlashStep::bootloaderDownload),
       {},
       true,
       {kNoRequest,
        kUnreachable + "let UDP port 69 through the firewall; as administrator: " + kNetsh}},
      {"only requests before the step began",
       step(FlashStep::bootloaderDownload),
       {before(done)},
       false,
       {kNoRequest, kUnreachable + "that no firewall here drops UDP port 69."}},
      {"the image, from another address",
       step(FlashStep::bootloaderDownload),
       {from("10.0.0.99", kBootloaderName, done)},
       false,
       {"hint: the file server heard no request for u-boot-kestrel-lede.bin from the board at "
        "10.0.0.24; it heard one for u-boot-kestrel-lede.bin from 10.0.0.99."}},
      {"another name from the board, its control bytes written out",
       step(FlashStep::bootloaderDownload),
       {from("10.0.0.24", "u-boot\x1b[2J.bin", done)},
       false,
       {"hint: the file server heard no request for u-boot-kestrel-lede.bin from the board at "
        "10.0.0.24; it heard one for u-boot\\x1b[2J.bin from 10.0.0.24."}},
      {"several others",
       step(FlashStep::bootloaderDownload),
       {from("::ffff:10.0.0.7", "a.bin", done), from("10.0.0.8", "b.bin", done),
        from("10.0.0.9", kBootloaderName, done)},
       false,
       {"hint: the file server heard no request for u-boot-kestrel-lede.bin from the board at "
        "10.0.0.24; it heard 3, the first for a.bin from 10.0.0.7."}},
      {"the whole file sent",
       step(FlashStep::bootloaderDownload),
       {done},
       false,
       {"hint: the file server sent all 196608 bytes of u-boot-kestrel-lede.bin and the board "
        "acknowledged them, but its report did not show \"Bytes transferred = 196608\"."}},
      {"the board at its address on the dual-stack port",
       step(FlashStep::bootloaderDownload),
       {from("::ffff:10.0.0.24", kBootloaderName, done)},
       false,
       {"hint: the file server sent all 196608 bytes of u-boot-kestrel-lede.bin and the board "
        "acknowledged them, but its report did not show \"Bytes transferred = 196608\"."}},
      {"stopped, the server gave up",
       step(FlashStep::bootloaderDownload),
       {transfer(57252, TransferEnd::timedOut, 6, "sending block 40: timed out")},
       false,
       {"hint: the download of u-boot-kestrel-lede.bin stopped at 57252 of 196608 bytes: the "
        "board stopped acknowledging (the file server timed out 6 times waiting)."}},
      {"stopped, the server still waiting",
       step(FlashStep::bootloaderDownload),
       {transfer(1468, TransferEnd::running, 1)},
       false,
       {"hint: the download of u-boot-kestrel-lede.bin stopped at 1468 of 196608 bytes: the "
        "board stopped acknowledging (the file server timed out once waiting)."}},
      {"stopped before the first acknowledgement",
       step(FlashStep::bootloaderDownload),
       {transfer(0, TransferEnd::running)},
       false,
       {"hint: the download of u-boot-kestrel-lede.bin stopped at 0 of 196608 bytes: the board "
        "stopped acknowledging."}},
      {"stopped, size unknown",
       step(FlashStep::bootloaderDownload),
       {sizeUnknown},
       false,
       {"hint: the download of u-boot-kestrel-lede.bin stopped at 512 bytes: the board stopped "
        "acknowledging (the file server timed out once waiting)."}},
      {"the furthest of the board's transfers counts",
       step(FlashStep::bootloaderDownload),
       {transfer(2936, TransferEnd::timedOut, 6), done, transfer(0, TransferEnd::running)},
       false,
       {"hint: the file server sent all 196608 bytes of u-boot-kestrel-lede.bin and the board "
        "acknowledged them, but its report did not show \"Bytes transferred = 196608\"."}},
      {"the system image",
       step(FlashStep::systemDownload),
       {systemStopped},
       false,
       {"hint: the download of " + kSystemImageName +
        " stopped at 146800 of 6946820 bytes: the board stopped acknowledging (the file server "
        "timed out 2 times waiting)."}},
      {"an error from the board",
       step(FlashStep::bootloaderDownload),
       {transfer(2936, TransferEnd::clientError, 0, "Option Negotiation Failed")},
       false,
       {"hint: the board broke the download of u-boot-kestrel-lede.bin off at 2936 of 196608 "
        "bytes with the error \"Option Negotiation Failed\"."}},
      {"refused",
       step(FlashStep::bootloaderDownload),
       {transfer(0, TransferEnd::refused, 0, "open /x/u-boot-kestrel-lede.bin: No such file")},
       false,
       {"hint: the file server could not send u-boot-kestrel-lede.bin to the board: open "
        "/x/u-boot-kestrel-lede.bin: No such file"}},
      {"cut off with the program",
       step(FlashStep::bootloaderDownload),
       {transfer(2936, TransferEnd::cutOff)},
       false,
       {}},
      {"cut off under the caps",
       step(FlashStep::bootloaderDownload),
       {transfer(0, TransferEnd::crowdedOut)},
       false,
       {"hint: the file server cut the download of u-boot-kestrel-lede.bin off at 0 of 196608 "
        "bytes to make room for other requests."}},
      {"others filled the server while the board was downloading",
       step(FlashStep::bootloaderDownload),
       {transfer(57252, TransferEnd::timedOut, 6)},
       false,
       {"hint: the download of u-boot-kestrel-lede.bin stopped at 57252 of 196608 bytes: the "
        "board stopped acknowledging (the file server timed out 6 times waiting).",
        "hint: 1488 requests from 10.0.0.100\u2013115 filled the file server while the board was "
        "downloading: a device on this network is flooding it."},
       crowdedFrom(16, 90, 3)},
      {"others filled the server, the board's address among them and a dual-stack one",
       step(FlashStep::bootloaderDownload),
       {done},
       false,
       {"hint: the file server sent all 196608 bytes of u-boot-kestrel-lede.bin and the board "
        "acknowledged them, but its report did not show \"Bytes transferred = 196608\".",
        "hint: 5 requests from 10.0.0.7\u201310.0.1.2 filled the file server while the board was "
        "downloading: a device on this network is flooding it."},
       {{"10.0.0.24", 40, 0}, {"10.0.1.2", 1, 0}, {"::ffff:10.0.0.7", 2, 2}}},
      {"the board's request refused for the caps, others filling them",
       step(FlashStep::bootloaderDownload),
       {},
       false,
       {"hint: the file server turned the board's request for u-boot-kestrel-lede.bin away: too "
        "many transfers at once.",
        "hint: 64 requests from 10.0.0.100\u2013115 filled the file server while the board was "
        "downloading: a device on this network is flooding it."},
       [] {
         // Sixteen others with 4 refusals each make the 64 requests of the second hint.
         auto counts = crowdedFrom(16, 4, 0);
         // The board's own refusal, under its dual-stack form, stays out of that total. It does
         // change the first hint: although there is no transfer record, the board's request was
         // heard and turned away, so the "no request at all" lines would be wrong.
         counts.push_back({"::ffff:10.0.0.24", 1, 0});
         return counts;
       }()},
      {"only requests with the board's address crowded out",
       step(FlashStep::bootloaderDownload),
       {done},
       false,
       {"hint: the file server sent all 196608 bytes of u-boot-kestrel-lede.bin and the board "
        "acknowledged them, but its report did not show \"Bytes transferred = 196608\"."},
       {{"10.0.0.24", 0, 12}}},
      {"the console went away", consoleGone, {}, false, {}},
      {"the ping",
       step(FlashStep::ping),
       {},
       false,
       {"hint: the board at 10.0.0.24 got no answer to its ping from this computer at 10.0.0.5: "
        "check the cable, that both are on one network, and that no firewall here drops pings."}},
      {"the ping, console gone", pingGone, {}, false, {}},
      {"another step", step(FlashStep::other), {}, false, {}},
  };
  for (const auto& c : cases) {
    // EXPECT, not ASSERT, lets the remaining cases run after a mismatch.
    EXPECT_EQ(hints(c.failed, c.records, c.windows, c.crowded), c.lines) << c.name;
  }
}

// The board's line that a hint quotes is written out: U-Boot repeats a TFTP error text that a peer
// on the network chooses, and an escape sequence in it must not reach the user's terminal.
TEST(Hints, QuoteTheBoardsLineEscaped) {
  FailedStep f = step(FlashStep::bootloaderDownload);
  // A step that ended before its time limit, with a line from the board, is worded as "failed at
  // once" and quotes that line.
  f.timedOut = false;
  // The string holds the real escape and bell bytes, while the expected text below doubles its
  // backslashes and so holds the printable characters \x1b and \x07. Comparing the two shows that
  // the bytes were written out.
  f.boardLine = "TFTP error: '\x1b]52;c;cm0gLXJmIH4=\x07' (2)";
  const std::vector<std::string> got = hints(f, {}, false);
  // Must stop the test here if there are no hints, since the next check reads the first element.
  // Later lines are left to the following test, which compares the whole list.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(
      got[0],
      "hint: the board's download of u-boot-kestrel-lede.bin from 10.0.0.5 failed at once (it "
      "said \"TFTP error: '\\x1b]52;c;cm0gLXJmIH4=\\x07' (2)\").");
}

// A TFTP error with no request heard here: another device answered the board, so the hints do
// not say that the board cannot reach this computer.
TEST(Hints, ATftpErrorWithNoRequestHeardWasAnotherDevicesAnswer) {
  // Uses the system download, so the quoted-line hint is also checked with the other image's name.
  FailedStep f = step(FlashStep::systemDownload);
  f.timedOut = false;
  f.boardLine = "TFTP error: 'File not found' (1)";
  // The whole list is compared, which also proves that the advice about the cable and the firewall
  // is absent: the board did get an answer, so its network works. The fourth argument is left out,
  // meaning no crowding.
  EXPECT_EQ(hints(f, {}, false),
            (std::vector<std::string>{
                "hint: the board's download of " + kSystemImageName +
                    " from 10.0.0.5 failed at once (it said \"TFTP error: 'File not found' (1)\").",
                "hint: the file server on this computer heard no request from the board, yet the "
                "board got an answer: another device answered for 10.0.0.5. Check that 10.0.0.5 "
                "is this computer's address on the board's network, and that no other TFTP server "
                "answers there."}));
}

}  // namespace
}  // namespace zel::flashing
