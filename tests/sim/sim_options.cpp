/*
 * Turns the command line into a SimOptions in one pass from left to right, followed by a few steps
 * that depend on several options together. The pass writes most switches straight into the
 * scenario, collects what is not a --sim- option for zelflash, and returns at the first bad value.
 * The mode's socket, the fast pace and the separately kept flash and download speeds are settled
 * after the pass, so their place on the command line does not matter. The help text is a plain
 * literal that has to be kept in step with the parser by hand.
 */
#include "sim/sim_options.h"

#include <charconv>

namespace zel::sim {
namespace {

using namespace std::chrono_literals;

// The number after `prefix` in `arg`, when all of the rest is one.
std::optional<long> numberAfter(const std::string& arg, std::string_view prefix) {
  long value = 0;
  const char* begin = arg.data() + prefix.size();
  const char* end = arg.data() + arg.size();
  auto [at, ec] = std::from_chars(begin, end, value);
  // Refuses an empty rest ("--sim-slow="), trailing characters ("--sim-slow=20x", where parsing
  // halts at the x) and a number too large for long, which from_chars reports through ec. A minus
  // sign is accepted here, so "-5" comes back as -5 and the caller has to check the range.
  if (ec != std::errc() || at != end || begin == end) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

// A raw string, printed with its line breaks and columns as typed. A closing parenthesis directly
// followed by a double quote would end the literal early, so the text must not contain that pair.
std::string simHelp() {
  return R"(Usage: zelflash-sim [--sim-...] [zelflash options]
       zelflash-sim --sim-board-serve=SOCKET [board options]
       zelflash-sim --sim-board-at=SOCKET [--sim-data=DIR] [--sim-user-reset=MS|never]
                    [--sim-fast] [zelflash options]
       zelflash-sim --sim-board-state=SOCKET

Runs the real zelflash driver on a simulated Zel board, with the real file server on a free
loopback port and a host adapter 192.168.1.10/24.

Modes (the board in a process of its own: Linux only):
  --sim-board-serve=SOCKET  only the board, behind the Unix socket SOCKET, until it is ended
  --sim-board-at=SOCKET     zelflash against the board behind SOCKET; the user answers the
                            address question with Enter
  --sim-board-state=SOCKET  prints what that board holds, one key=value a line:
                            bootloader= and system= (new, old, erased, partial or other),
                            environment= (saved, erased or partial), board= (the saved name),
                            boots= (yes when a whole bootloader would start at power-on),
                            repeats= (empty lines taken as "repeat the last command"),
                            bricked= (yes once reset while no whole bootloader was in flash),
                            busy= (erase, copy, download, ping or none)
  --sim-data=DIR            DIR is zelflash's data folder, so that its notes outlive the run
  --sim-user-reset=MS       asked for the reset button, the user presses it MS ms later
                            (with --sim-board-at; "never", the default, for nobody there)

The board:
  --sim-fresh               a board fresh from the box: no serial-terminal sketch yet
  --sim-installed           the installed bootloader ("kestrel>") is in flash already
  --sim-uboot               the board sits at its bootloader's prompt; asked for the reset
                            button, the user presses it 3 s later
  --sim-silent              the board answers nothing; asked for the reset button, the user
                            presses it 3 s later
  --sim-no-board-name       the saved environment lacks the board name
  --sim-board-name=NAME     the board name saved in the environment (default Zel)
  --sim-serial=TEXT         the board's USB serial number (may be empty; default ZEL0000001)
  --sim-ping-dead           no ping is ever answered
  --sim-wrong-size          downloads report one byte less than they brought
  --sim-noise               noise bytes on the line at every power-on and every 20 lines
  --sim-slow=US             the board's output slowed to US microseconds a character
  --sim-erase=MS            erasing takes MS milliseconds a 64 KiB sector of flash
  --sim-write=MS            cp.b into flash takes MS milliseconds a 64 KiB sector
  --sim-tftp-block=US       each TFTP data block is acknowledged US microseconds late
  --sim-vanish=TEXT         the board's USB port vanishes once the console has received TEXT
  --sim-protected           both bootloaders protect the bootloader's four sectors
  --sim-saveenv-fails       saveenv erases the environment and then fails to write it
  --sim-crc32-other         crc32 prints its result without "==>"
  --sim-no-crc32            the installed bootloader has no crc32 command
  --sim-old-no-crc32        the old bootloader has no crc32 command
  --sim-corrupt-write=N     the Nth cp.b into flash (from 1) leaves one bad cell
  --sim-flash-ignores-console
                            the flash driver polls nothing while it erases or writes, so a
                            Ctrl-C stops neither
  --sim-starting-kernel     the installed bootloader hands over with "Starting kernel ..." alone
  --sim-fast                the board and every wait of the update at the tests' pace (a tenth)
  --sim-help                this text
)";
}

std::expected<SimOptions, std::string> parseSimOptions(const std::vector<std::string>& args,
                                                       std::vector<std::uint8_t> bootloaderImage) {
  SimOptions o;
  Scenario& scenario = o.scenario;
  // Set before the loop, because switches such as --sim-no-crc32 and --sim-protected change this
  // build; assigning it later would wipe out what they did.
  scenario.installedBuild = installedBootloader(std::move(bootloaderImage));
  // The flash and download speeds, set after --sim-fast's timing, whatever the order.
  std::optional<std::chrono::nanoseconds> eraseSector, writeSector, tftpBlock;
  for (const std::string& a : args) {
    // Gives an empty string when nothing follows the prefix; for --sim-serial= that is a valid
    // choice, for the socket options it is caught after the loop.
    auto value = [&a](std::string_view prefix) { return a.substr(prefix.size()); };
    // Adds the lower bound that numberAfter leaves open and words the error with the whole
    // argument, so the branches below can hand it on unchanged.
    auto number = [&a](std::string_view prefix) -> std::expected<long, std::string> {
      auto n = numberAfter(a, prefix);
      if (!n || *n < 0) {
        return std::unexpected("zelflash-sim: " + a + ": not a number");
      }
      return *n;
    };
    if (a == "--sim-fresh") {
      scenario.sketchRunning = false;
    } else if (a == "--sim-installed") {
      scenario.installedInFlash = true;
    } else if (a == "--sim-uboot") {
      scenario.start = Start::ubootPrompt;
      scenario.userResetDelay = 3s;
    } else if (a == "--sim-silent") {
      scenario.start = Start::silent;
      scenario.userResetDelay = 3s;
    } else if (a == "--sim-no-board-name") {
      scenario.boardNameSaved = false;
    } else if (a.starts_with("--sim-board-name=")) {
      scenario.boardName = value("--sim-board-name=");
    } else if (a.starts_with("--sim-serial=")) {
      scenario.serialNumber = value("--sim-serial=");
    } else if (a == "--sim-ping-dead") {
      // pingNoEcho is empty as well, so by Scenario's rule no host is there at all: a ping waits
      // for arpTimeout, not for the shorter pingTimeout.
      scenario.pingAlive.clear();
    } else if (a == "--sim-wrong-size") {
      scenario.downloadSizeError = -1;
    } else if (a == "--sim-noise") {
      // The explicit length is needed because the bytes begin with a NUL: built from the bare
      // literal, the string would be empty and there would be no noise.
      scenario.noise = std::string("\x00\xff\x1b[~\xfe", 6);
      scenario.noiseEveryLines = 20;
    } else if (a.starts_with("--sim-slow=")) {
      auto n = number("--sim-slow=");
      if (!n) {
        return std::unexpected(n.error());
      }
      scenario.charDelay = std::chrono::microseconds(*n);
    } else if (a.starts_with("--sim-erase=")) {
      auto n = number("--sim-erase=");
      if (!n) {
        return std::unexpected(n.error());
      }
      eraseSector = std::chrono::milliseconds(*n);
    } else if (a.starts_with("--sim-write=")) {
      auto n = number("--sim-write=");
      if (!n) {
        return std::unexpected(n.error());
      }
      writeSector = std::chrono::milliseconds(*n);
    } else if (a.starts_with("--sim-tftp-block=")) {
      auto n = number("--sim-tftp-block=");
      if (!n) {
        return std::unexpected(n.error());
      }
      tftpBlock = std::chrono::microseconds(*n);
    } else if (a.starts_with("--sim-vanish=")) {
      scenario.vanishOnReceived = value("--sim-vanish=");
    } else if (a == "--sim-protected") {
      // Goes through pointers so that the scenario's own builds change, not copies. Four sectors
      // of 64 KiB cover 0x9f000000 to 0x9f03ffff.
      for (auto* build : {&scenario.oldBuild, &scenario.installedBuild}) {
        build->protectedSectors = {0x9f000000, 0x9f010000, 0x9f020000, 0x9f030000};
      }
    } else if (a == "--sim-saveenv-fails") {
      scenario.oldBuild.saveenvFails = scenario.installedBuild.saveenvFails = true;
    } else if (a == "--sim-crc32-other") {
      scenario.oldBuild.crc32OtherForm = scenario.installedBuild.crc32OtherForm = true;
    } else if (a == "--sim-no-crc32") {
      scenario.installedBuild.crc32Command = false;
    } else if (a == "--sim-old-no-crc32") {
      scenario.oldBuild.crc32Command = false;
    } else if (a.starts_with("--sim-corrupt-write=")) {
      auto n = number("--sim-corrupt-write=");
      // Tests n before reading it, as a failed parse holds no number. Both failures share one
      // message, so "x" and "0" are answered alike.
      if (!n || *n < 1) {
        return std::unexpected("zelflash-sim: " + a + ": the count starts at 1");
      }
      // The option counts from 1 and the scenario from 0: --sim-corrupt-write=2 is stored as 1,
      // the second cp.b into flash.
      scenario.corruptWrite = static_cast<int>(*n - 1);
    } else if (a == "--sim-flash-ignores-console") {
      scenario.flashIgnoresConsole = true;
    } else if (a == "--sim-starting-kernel") {
      scenario.installedBuild.handOver = "Starting kernel ...";
    } else if (a == "--sim-fast") {
      o.fast = true;
    } else if (a.starts_with("--sim-board-serve=")) {
      // Mode and socket are set together, so when several mode options are given, the last one
      // wins with its own socket.
      o.mode = SimOptions::Mode::boardServe;
      o.socket = value("--sim-board-serve=");
    } else if (a.starts_with("--sim-board-at=")) {
      o.mode = SimOptions::Mode::boardAt;
      o.socket = value("--sim-board-at=");
    } else if (a.starts_with("--sim-board-state=")) {
      o.mode = SimOptions::Mode::boardState;
      o.socket = value("--sim-board-state=");
    } else if (a.starts_with("--sim-data=")) {
      o.dataDir = value("--sim-data=");
    } else if (a == "--sim-user-reset=never") {
      // Has to come before the prefix test below, which would refuse "never" as not a number.
      // Clearing the value also lets it undo an earlier --sim-user-reset=MS.
      o.userReset.reset();
    } else if (a.starts_with("--sim-user-reset=")) {
      auto n = number("--sim-user-reset=");
      if (!n) {
        return std::unexpected(n.error());
      }
      o.userReset = std::chrono::milliseconds(*n);
    } else if (a == "--sim-help") {
      // Only noted here: parsing goes on, so a bad option later on the line still fails even
      // though help was asked for.
      o.help = true;
    } else if (a.starts_with("--sim-")) {
      return std::unexpected("zelflash-sim: unknown option " + a);
    } else {
      // A help request is noted and still kept among zelflash's arguments, so that zelflash can
      // print its own help too.
      o.help = o.help || a == "--help" || a == "-h";
      o.arguments.push_back(a);
    }
  }
  if (o.mode != SimOptions::Mode::together && o.socket.empty()) {
    return std::unexpected(std::string("zelflash-sim: the board's socket is missing"));
  }
  // The countdown's tick shrinks to 100 ms, so the default 3 counts would last just 0.3 s; 10
  // counts make it 1 s.
  if (o.fast) {
    scenario.timing = Timing::fast();
    // Room for the dialogue's own pauses before it types the stop word.
    scenario.oldBuild.bootdelay = 10;
    scenario.installedBuild.bootdelay = 10;
    // Shortens the 3 s set by --sim-uboot or --sim-silent by the same factor of ten. When unset it
    // stays unset, as a value here would put a user at a board that should have none.
    if (scenario.userResetDelay) {
      scenario.userResetDelay = 300ms;
    }
  }
  // A speed given by the user is taken as it stands, not divided by the pace: --sim-fast with
  // --sim-erase=50 erases a sector in 50 ms, while --sim-fast alone leaves 2 ms.
  scenario.timing.eraseSector = eraseSector.value_or(scenario.timing.eraseSector);
  scenario.timing.writeSector = writeSector.value_or(scenario.timing.writeSector);
  scenario.timing.tftpBlock = tftpBlock.value_or(scenario.timing.tftpBlock);
  return o;
}

}  // namespace zel::sim
