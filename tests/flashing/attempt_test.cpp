// The stages of an attempt as a table, driven by what a scripted board on the real expect engine
// answers (flashing/scripted_board.h): each row is a board, the stages the attempt runs on it and
// how it ends. The board must get exactly the commands of its script, in order.
#include "flashing/attempt.h"

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/output.h"
#include "flashing/flash_record.h"
#include "flashing/flash_settings.h"
#include "flashing/host.h"
#include "flashing/scripted_board.h"
#include "support/fake_platform.h"

namespace zel::flashing {
namespace {

using namespace std::chrono_literals;
using test::ScriptedBoard;

// The sizes return in hex in the scripted commands: 196608 is 0x30000 and 6946820 is 0x6a0004.
// Changing a size or checksum here means changing the command texts and answers below as well.
const ImageFile kBootloader{"u-boot-kestrel-lede.bin", 196608, 0x1a2b3c4d};
const ImageFile kSystem{"ledezel-sysupgrade.bin", 6946820, 0x5e6f7a8b};

// Every wait a twentieth of the product's: a step that must run out of time costs little, and
// one that the board answers has time enough.
constexpr int kDivisor = 20;
// How long the board is quiet before its banner after the reset button: longer than the reboot
// stage's time-out at that pace (and the end of a batch that matched), shorter than the
// countdown's. An expectation that matches takes all that has come with its match.
constexpr auto kAfterTheRebootStage = 5s / kDivisor + 300ms;

// What the board prints, as U-Boot and a Linux shell print it.
std::string installedBanner() {
  // Names the word that stops the countdown; stopped() must then be scripted with "hover".
  return "\r\nU-Boot 2016.09 (Jan 01 2018)\r\nDRAM:  64 MiB\r\n"
         "autoboot in 3 seconds, stop with 'hover'";
}
std::string oldBanner() {
  // Asks for any key, so the boards with this banner are stopped with an empty line, scripted as
  // "".
  return "\r\nU-Boot 1.1.4 (Oct 10 2016)\r\nDRAM:  64 MB\r\nHit any key to stop autoboot:  1 ";
}
std::string at(const std::string& prompt) {
  return prompt + "> ";
}
std::string download(const ImageFile& image, std::int64_t reported) {
  // U-Boot reports the size in decimal and hex, so 196608 is printed as "196608 (30000 hex)".
  return fmt::format(
      "Using eth0 device\r\nTFTP from server 10.0.0.5; our IP address is 10.0.0.24\r\n"
      "Filename '{}'.\r\nLoad address: 0x80060000\r\nLoading: #################\r\ndone\r\n"
      "Bytes transferred = {} ({:x} hex)\r\n",
      image.name, reported, reported);
}
std::string checksum(std::uint32_t address, std::int64_t size, std::uint32_t crc,
                     const std::string& prompt) {
  // The end address is inclusive, hence the minus 1: 0x30000 bytes from 9f000000 end at 9f02ffff,
  // and the system image's 0x6a0004 bytes from 9f050000 end at 9f6f0003.
  return fmt::format("CRC32 for {:08x} ... {:08x} ==> {:08x}\r\n", address,
                     address + static_cast<std::uint32_t>(size) - 1, crc) +
         at(prompt);
}

// Parts of the board's conversation.
constexpr const char* kCtrlC = "\x03";
// The banner comes in the same answer as the reboot message, so the countdown is already running
// when the reboot stage ends. Which banner is passed decides which bootloader the attempt meets.
void linuxReboots(ScriptedBoard& b, const std::string& banner) {
  b.on(kCtrlC, "^C\r\nroot@Zel:/# ")
      .on("reboot -f", "[  512.1] reboot: Restarting system\r\n" + banner);
}
// U-Boot's answer to a Ctrl-C at its prompt.
std::string interrupted(const std::string& prompt) {
  return "<INTERRUPT>\r\n" + at(prompt);
}
// After the stop word the attempt sends a harmless printenv to see that the prompt answers. The
// address in the reply is not one the attempt uses; addressesSet() scripts its replacement.
void stopped(ScriptedBoard& b, const std::string& word, const std::string& prompt) {
  b.on(word, at(prompt)).on("printenv ipaddr", "ipaddr=192.168.1.1\r\n" + at(prompt));
}
// Each setenv is followed by a printenv that reads the value back, and the ping comes last because
// it needs both addresses.
void addressesSet(ScriptedBoard& b, const std::string& prompt) {
  b.on("setenv serverip 10.0.0.5", at(prompt))
      .on("printenv serverip", "serverip=10.0.0.5\r\n" + at(prompt))
      .on("setenv ipaddr 10.0.0.24", at(prompt))
      .on("printenv ipaddr", "ipaddr=10.0.0.24\r\n" + at(prompt))
      .on("ping 10.0.0.5", "Using eth0 device\r\nhost 10.0.0.5 is alive\r\n" + at(prompt));
}
// The download is checked in memory and the flash is read before anything is erased. The flash
// answers with a checksum other than the file's, so the write goes ahead. `crc` is what the flash
// reads back afterwards: the file's 1a2b3c4d lets the attempt go on, another value ends it. The
// erase covers four sectors, 0x40000 bytes, though the image fills only three.
void bootloaderWritten(ScriptedBoard& b, const std::string& prompt, std::uint32_t crc) {
  b.on("printenv ipaddr", "ipaddr=10.0.0.24\r\n" + at(prompt))
      .on("tftp 0x80060000 u-boot-kestrel-lede.bin", download(kBootloader, 196608) + at(prompt))
      .on("crc32 $fileaddr $filesize", checksum(0x80060000, 196608, 0x1a2b3c4d, prompt))
      .on("crc32 0x9f000000 0x30000", checksum(0x9f000000, 196608, 0x0b0071d0, prompt))
      .on("erase 0x9f000000 +0x40000", "Erased 4 sectors\r\n" + at(prompt))
      .on("cp.b $fileaddr 0x9f000000 $filesize", "done\r\n" + at(prompt))
      .on("crc32 0x9f000000 0x30000", checksum(0x9f000000, 196608, crc, prompt));
}
// The bootloader's region read back sector by sector, each with its checksum in `crcs`.
void sectorsRead(ScriptedBoard& b, const std::string& prompt,
                 const std::vector<std::uint32_t>& crcs) {
  for (std::size_t i = 0; i < crcs.size(); ++i) {
    // Sectors are 0x10000 bytes, so i = 1 gives 0x9f010000, and four checksums cover the whole
    // 0x40000 bytes that the bootloader's erase clears.
    const auto address = 0x9f000000 + static_cast<std::uint32_t>(i) * 0x10000;
    b.on(fmt::format("crc32 0x{:x} 0x10000", address), checksum(address, 0x10000, crcs[i], prompt));
  }
}
// The checksum of one sector that holds nothing but erased flash, for sectorsRead().
const std::uint32_t kErased = erasedCrc32(0x10000);

// `prompt` matters only for the erase of the sector behind the bootloader, 0x9f040000. The reset
// then starts the new bootloader, so everything after it is answered at "kestrel". The board name
// is set and saved again because that erase took the saved settings with it.
void installed(ScriptedBoard& b, const std::string& prompt) {
  b.on("erase 0x9f040000 +0x10000", "Erased 1 sectors\r\n" + at(prompt))
      .on("reset", installedBanner());
  stopped(b, "hover", "kestrel");
  b.on("setenv board Zel", at("kestrel"))
      .on("saveenv", "Saving Environment to Flash...\r\ndone\r\n" + at("kestrel"));
}
// The board name is confirmed first, and the image's checksum in memory must match before the
// flash is erased. The erase rounds up to whole sectors: 0x6a0004 bytes are 106 sectors and 4
// bytes, so 107. "printenv serverip" is scripted twice, once before the copy and once after it;
// the script is kept in order, so both entries are needed. The reset comes only after the flash
// has read back the file's checksum.
void systemWritten(ScriptedBoard& b) {
  b.on("printenv board", "board=Zel\r\n" + at("kestrel"))
      .on("tftp 0x80060000 ledezel-sysupgrade.bin", download(kSystem, 6946820) + at("kestrel"))
      .on("crc32 $fileaddr $filesize", checksum(0x80060000, 6946820, 0x5e6f7a8b, "kestrel"))
      .on("erase 0x9f050000 +0x6a0004", "....... Erased 107 sectors\r\n" + at("kestrel"))
      .on("printenv serverip", "serverip=10.0.0.5\r\n" + at("kestrel"))
      .on("cp.b $fileaddr 0x9f050000 $filesize", "Copy to Flash... done\r\n" + at("kestrel"))
      .on("printenv serverip", "serverip=10.0.0.5\r\n" + at("kestrel"))
      .on("crc32 0x9f050000 0x6a0004", checksum(0x9f050000, 6946820, 0x5e6f7a8b, "kestrel"))
      .on("reset",
          "\r\nU-Boot 2016.09\r\n## Booting image at 9f050000 ...\r\n"
          "Starting kernel ...\r\n");
}
// The common end of the runs that succeed: by now the installed bootloader is at its prompt.
void fromAddressesOn(ScriptedBoard& b) {
  addressesSet(b, "kestrel");
  systemWritten(b);
}

// The stages when the bootloader needs no write. Rows share this list when their boards differ
// only in how the prompt is reached or in what the saved settings need.
const std::vector<std::string_view> kInstalledRun = {"reboot",
                                                     "countdown",
                                                     "bootloader choice",
                                                     "saved settings",
                                                     "address set-up",
                                                     "system image write",
                                                     "boot"};

TEST(AttemptStages, FollowWhatTheBoardAnswers) {
  const struct {
    const char* name;
    std::function<void(ScriptedBoard&)> board;
    std::vector<std::string_view> stages;
    std::string error;  // empty: the attempt passes
    // Prepares the record before the attempt runs, as an earlier attempt or run would have left
    // it. The default does nothing, so most rows can stop at `error`.
    std::function<void(FlashRecord&)> before = [](FlashRecord&) {};
    std::string promptName = "";  // where the attempt before this one left the board
  } rows[] = {
      {"the installed bootloader under Linux",
       [](ScriptedBoard& b) {
         linuxReboots(b, installedBanner());
         stopped(b, "hover", "kestrel");
         fromAddressesOn(b);
       },
       kInstalledRun, ""},
      {"no shell: the reset button",
       [](ScriptedBoard& b) {
         // Neither the Ctrl-C nor the empty line gets an answer, so the reboot stage has to run
         // out of time.
         b.on(kCtrlC, "").on("", "");
         // Unasked, as after a press of the reset button: no command in the script brings this
         // banner.
         b.says(installedBanner(), kAfterTheRebootStage);
         stopped(b, "hover", "kestrel");
         fromAddressesOn(b);
       },
       kInstalledRun, ""},
      {"an old bootloader under Linux",
       [](ScriptedBoard& b) {
         linuxReboots(b, oldBanner());
         stopped(b, "", "ab12");
         // These address commands belong to the "bootloader write" stage, which needs the network
         // for its download. The stage named "address set-up" comes later, in the installed
         // bootloader, and sends them again.
         addressesSet(b, "ab12");
         bootloaderWritten(b, "ab12", 0x1a2b3c4d);
         installed(b, "ab12");
         fromAddressesOn(b);
       },
       {"reboot", "countdown", "bootloader choice", "bootloader write", "bootloader finish",
        "saved settings", "address set-up", "system image write", "boot"},
       ""},
      {"the installed prompt, its bootloader read back whole",
       [](ScriptedBoard& b) {
         b.on(kCtrlC, interrupted("kestrel"));
         // The flash holds the file's checksum, so the bootloader choice leaves it alone and no
         // reboot is needed.
         b.on("crc32 0x9f000000 0x30000", checksum(0x9f000000, 196608, 0x1a2b3c4d, "kestrel"));
         fromAddressesOn(b);
       },
       {"reboot", "prompt read-back", "bootloader choice", "saved settings", "address set-up",
        "system image write", "boot"},
       ""},
      {"an old prompt whose flash holds the new bootloader",
       [](ScriptedBoard& b) {
         b.on(kCtrlC, interrupted("ab12"));
         b.on("crc32 0x9f000000 0x30000", checksum(0x9f000000, 196608, 0x1a2b3c4d, "ab12"));
         // Only the finish is left to do: the old bootloader still runs from before, but the flash
         // already has the new one. Nothing is downloaded for it, so no addresses are set at
         // "ab12".
         installed(b, "ab12");
         fromAddressesOn(b);
       },
       {"reboot", "prompt read-back", "bootloader finish", "saved settings", "address set-up",
        "system image write", "boot"},
       ""},
      {"the installed prompt without crc32: the reset button",
       [](ScriptedBoard& b) {
         b.on(kCtrlC, interrupted("kestrel"));
         // Without crc32 the prompt cannot show what the flash holds, so the attempt does not go
         // on from it and waits for a countdown instead.
         b.on("crc32 0x9f000000 0x30000",
              "Unknown command 'crc32' - try 'help'\r\n" + at("kestrel"));
         b.says(installedBanner(), kAfterTheRebootStage);
         stopped(b, "hover", "kestrel");
         fromAddressesOn(b);
       },
       {"reboot", "prompt read-back", "countdown", "bootloader choice", "saved settings",
        "address set-up", "system image write", "boot"},
       ""},
      {"the prompt where this run left the bootloader being written: listened to, woken",
       [](ScriptedBoard& b) {
         b.on(kCtrlC, interrupted("ab12"));
         // Not the file's checksum, so the region is read again sector by sector.
         b.on("crc32 0x9f000000 0x30000", checksum(0x9f000000, 196608, 0x43757903, "ab12"));
         // All four sectors are empty, so the bootloader must be written before anything may reset
         // the board.
         sectorsRead(b, "ab12", {kErased, kErased, kErased, kErased});
         addressesSet(b, "ab12");
         bootloaderWritten(b, "ab12", 0x1a2b3c4d);
         installed(b, "ab12");
         fromAddressesOn(b);
       },
       {"reboot", "listen", "prompt read-back", "bootloader write", "bootloader finish",
        "saved settings", "address set-up", "system image write", "boot"},
       "",
       [](FlashRecord& r) { r.eraseAhead(Region::bootloader); },
       "ab12"},
      {"a board still erasing its bootloader: its prompt heard without a word sent",
       [](ScriptedBoard& b) {
         // No Ctrl-C is scripted in this row: one sent during the erase would be reported by
         // board.wrong().
         b.says("... Erased 4 sectors\r\n" + at("kestrel"), 300ms);
         b.on("crc32 0x9f000000 0x30000", checksum(0x9f000000, 196608, 0x43757903, "kestrel"));
         // One sector still has contents and three are erased. A region in this state is written
         // anew, even at the installed bootloader's own prompt.
         sectorsRead(b, "kestrel", {0x11111111, kErased, kErased, kErased});
         addressesSet(b, "kestrel");
         bootloaderWritten(b, "kestrel", 0x1a2b3c4d);
         installed(b, "kestrel");
         fromAddressesOn(b);
       },
       {"reboot", "listen", "prompt read-back", "bootloader write", "bootloader finish",
        "saved settings", "address set-up", "system image write", "boot"},
       "",
       [](FlashRecord& r) { r.startFromNote(true, false); }},
      {"a silent board whose bootloader is being written: never reset",
       [](ScriptedBoard& b) { b.on(kCtrlC, ""); },
       {"reboot", "listen"},
       "expect: timer expired after 0 seconds",
       [](FlashRecord& r) { r.startFromNote(true, false); }},
      {"Linux without its shell prompt gets an empty line",
       [](ScriptedBoard& b) {
         // Linux is up but prints no shell prompt here, so the Ctrl-C alone does not show that a
         // command can be sent.
         b.on(kCtrlC,
              "[   10.123456] random: crng init done\r\n"
              "Please press Enter to activate this console.\r\n");
         // The empty line activates the console, and from the root prompt on the run is the same
         // as in the first row.
         b.on("", "root@Zel:/# ")
             .on("reboot -f", "[  512.1] reboot: Restarting system\r\n" + installedBanner());
         stopped(b, "hover", "kestrel");
         fromAddressesOn(b);
       },
       kInstalledRun, ""},
      {"the environment erased by an earlier run",
       [](ScriptedBoard& b) {
         linuxReboots(b, installedBanner());
         stopped(b, "hover", "kestrel");
         // Asked only because the record says the environment was erased; the first row's board
         // gets no such question at this point. The name is missing, so it is set and saved before
         // the address set-up, and systemWritten() then finds it.
         b.on("printenv board", "## Error: \"board\" not defined\r\n" + at("kestrel"));
         b.on("setenv board Zel", at("kestrel"))
             .on("saveenv", "Saving Environment to Flash...\r\ndone\r\n" + at("kestrel"));
         fromAddressesOn(b);
       },
       kInstalledRun, "", [](FlashRecord& r) { r.startFromNote(false, true); }},
      {"a bootloader that reads back another checksum",
       [](ScriptedBoard& b) {
         linuxReboots(b, oldBanner());
         stopped(b, "", "ab12");
         addressesSet(b, "ab12");
         // The write itself goes through, but the read-back differs from the file. The script ends
         // here, so a reset into this bootloader or an erase of its settings would count as a
         // wrong command.
         bootloaderWritten(b, "ab12", 0xdeadbeef);
       },
       {"reboot", "countdown", "bootloader choice", "bootloader write"},
       "the bootloader read back from flash does not match u-boot-kestrel-lede.bin: CRC-32 "
       "deadbeef, the file's 1a2b3c4d"},
      {"a download that U-Boot refuses",
       [](ScriptedBoard& b) {
         linuxReboots(b, installedBanner());
         stopped(b, "hover", "kestrel");
         addressesSet(b, "kestrel");
         // The refusal comes before the erase, so the system image in flash is still untouched
         // when the attempt ends.
         b.on("printenv board", "board=Zel\r\n" + at("kestrel"))
             .on("tftp 0x80060000 ledezel-sysupgrade.bin",
                 "Using eth0 device\r\nTFTP error: 'File not found' (1)\r\n" + at("kestrel"));
       },
       {"reboot", "countdown", "bootloader choice", "saved settings", "address set-up",
        "system image write"},
       "U-Boot answered \"TFTP error: 'File not found' (1)\" to \"tftp 0x80060000 "
       "ledezel-sysupgrade.bin\""},
  };
  for (const auto& r : rows) {
    // Names the row in each failure message below, since all rows share the same checks.
    SCOPED_TRACE(r.name);
    ScriptedBoard board(5s);
    r.board(board);
    std::ostringstream printed;
    Output out(printed);
    test::FakeInterfaces interfaces;
    // The one interface holds the server address given in the settings below, so it fits the
    // addresses the script expects.
    interfaces.entries = {{{"eth0", true, false}, {test::address("10.0.0.5/24")}}};
    // Expect time-outs are divided by kDivisor, and the empty function stands in for sleeping, so
    // pauses between steps take no time.
    const Host host{out, interfaces, platform::Pace(kDivisor, [](std::chrono::nanoseconds) {})};
    FlashRecord record;
    // Must come before runAttempt(), which chooses its stages by what the record holds.
    r.before(record);
    Attempt a{board.session(),
              {false, "10.0.0.5", "10.0.0.24", kBootloader, kSystem, "Zel"},
              host,
              record,
              r.promptName};

    const FlashResult result = runAttempt(a);

    EXPECT_EQ(a.stages, r.stages);
    // A passed attempt has no err to read, so it is compared as an empty string.
    EXPECT_EQ(result.ok() ? std::string() : result.err->text(), r.error);
    // The two checks together hold the attempt to its script: wrong() finds a command too many or
    // out of order, unused() one that was left out. The stage list alone would show neither.
    EXPECT_THAT(board.wrong(), ::testing::IsEmpty()) << "commands the board did not expect";
    EXPECT_THAT(board.unused(), ::testing::IsEmpty()) << "commands the board never got";
  }
}

}  // namespace
}  // namespace zel::flashing
