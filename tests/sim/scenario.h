// What a simulated board is like and what goes wrong with it, chosen per test.
//
// A Scenario is fixed when the board is made. Its defaults are a board as it usually comes to
// us: the serial-terminal sketch running, Linux at its shell, the old bootloader ("ab12>",
// "Hit any key to stop autoboot") in flash with the board name saved, answering pings from
// 192.168.1.10. Timing defaults are a real board's; Timing::fast() is a real board at the tests'
// pace, which the update under test runs at as well.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flashing/installed_bootloader.h"

namespace zel::sim {

// The word that stops the countdown of the installed bootloader ("kestrel>"): the installed image
// was built with the stop string that the flashing dialogue types, so both take it from there.
inline constexpr std::string_view kInstalledStopWord = flashing::kStopString;

enum class AutobootForm {
  anyKey,    // "Hit any key to stop autoboot:  3 ", redrawn each second; any key stops it
  typeWord,  // "Autobooting in 3 seconds, type 'WORD' to enter u-boot console"
  stopWith,  // "autoboot in 3 seconds (stop with 'WORD')..."
  // "autoboot in 3 seconds", stopped by its word all the same: a build keyed to a word it does
  // not show.
  hiddenWord,
};

// One build of the bootloader: what it prints, how it stops, and the image that identifies it in
// flash (a board comes up with the build whose image lies at 0x9f000000, and stays silent when
// none does).
struct BootloaderBuild {
  std::vector<std::string> banner;  // the lines after the version line
  std::string version;
  std::string prompt;  // the prompt is this and "> "
  AutobootForm form = AutobootForm::anyKey;
  std::string stopWord;
  int bootdelay = 3;   // seconds of countdown
  bool tsize = false;  // asks for "tsize" in its TFTP requests
  // Reads commands with U-Boot's simple parser, which keeps the last command across a Ctrl-C at
  // the prompt (an empty line then repeats it), as U-Boot 1.1.4 does; else with the hush parser,
  // which forgets it, as Debian's U-Boot 2023.01 does.
  bool simpleParser = false;
  bool crc32Command = true;  // has "crc32", which reads back a region's CRC-32
  bool cmpCommand = true;    // has "cmp", which compares two ranges of memory
  // crc32 prints its result in another form, without "==>": "CRC32 for 9f000000 ... 9f03ffff:
  // 0x1a2b3c4d".
  bool crc32OtherForm = false;
  // The start addresses of the flash sectors that this build protects, as U-Boot protects its
  // own: erase skips them after "- Warning: N protected sectors will not be erased!" and still
  // counts them in its "Erased N sectors"; cp.b onto any of them answers "Can't write to
  // protected Flash sectors" and writes nothing.
  std::vector<std::uint32_t> protectedSectors;
  // saveenv erases the environment's sector and then cannot write it: "Timeout writing to
  // Flash", then "Failed (1)". The saved environment is gone, as on U-Boot, whose erase had run.
  bool saveenvFails = false;
  // saveenv ends with its result, "OK" or "Failed (1)", as builds since 2018 do; the old builds
  // print neither.
  bool saveenvResult = true;
  // What bootm prints before the kernel starts; empty: "## Transferring control to Linux (at
  // address ...) ...", the memory size and "Starting kernel ...", as this build has always
  // printed. A build that prints only "Starting kernel ..." sets that here.
  std::string handOver;
  std::map<std::string, std::string> defaultEnvironment;
  std::vector<std::uint8_t> image;
};

// The bootloader the board came with.
BootloaderBuild oldBootloader(std::string prompt = "ab12");
// The bootloader that the update installs, identified by `image`.
BootloaderBuild installedBootloader(std::vector<std::uint8_t> image);

// How many times faster than a real one the tests' updates run: the board's own delays
// (Timing::fast) and every wait of the update under test (platform::Pace), so that they keep
// the order a real board and the product give them.
inline constexpr int kTestPace = 10;

struct Timing {
  std::chrono::nanoseconds countdownTick = std::chrono::seconds(1);
  std::chrono::nanoseconds restart = std::chrono::milliseconds(300);  // reset to banner
  std::chrono::nanoseconds linuxBoot = std::chrono::seconds(3);       // kernel to console
  // A ping that nobody echoes gives up after pingTimeout; one whose ARP request nobody answers
  // (no host there) after arpTimeout: U-Boot's five ARP tries of 5 s each.
  std::chrono::nanoseconds pingTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds arpTimeout = std::chrono::seconds(25);
  std::chrono::nanoseconds pingReply = std::chrono::milliseconds(5);  // an answer
  std::chrono::nanoseconds tftpRetry = std::chrono::seconds(5);       // resend after silence
  std::chrono::nanoseconds eraseSector = std::chrono::milliseconds(20);
  // cp.b into flash, per 64 KiB sector written, and the wait before each TFTP data block is
  // acknowledged; none by default, as the sim has always had, so only a test that watches
  // these steps slows them down.
  std::chrono::nanoseconds writeSector{0};
  std::chrono::nanoseconds tftpBlock{0};
  std::chrono::nanoseconds usbReappear = std::chrono::milliseconds(500);  // port gone to back
  std::chrono::milliseconds avrBootloaderIdle = std::chrono::seconds(8);

  // A real board's delays kTestPace times shorter, but for avrBootloaderIdle: the window in
  // which the real avrdude, whose start no pace shortens, must begin to program.
  static Timing fast();
};

// A fault of the board that strikes once, at a moment of its life. The texts are sought in
// everything the console has received from the host (or printed) since the board was made, so
// a fault keyed to a text that comes more than once strikes at its first coming.
struct Fault {
  enum class Kind {
    // The USB cable is pulled: the board's port vanishes, the relay loses power (a hang ends), and
    // the cable is plugged in again after `back` (unset: by Board::plugIn() only). The
    // system-on-chip goes on with what it had received.
    unplug,
    // The microcontroller's relay hangs: the port stays, but nothing more passes either way until
    // the microcontroller restarts (a 1200-baud touch, or the cable pulled). The system-on-chip
    // goes on with what it had received.
    hang,
    reset,  // the system-on-chip resets itself, as its reset button does
    noise,  // the bytes of `noise` reach the host between two pieces of the console's output
  };
  enum class On {
    received,  // the console has received text holding `text`
    printed,   // the console has printed text holding `text`
    touch,     // the 1200-baud touch, as its port closes: instead of the microcontroller's restart
    // The programmer has written a block into the microcontroller's flash (unplug only: the
    // bootloader's port vanishes under the programmer).
    programming,
  };
  Kind kind = Kind::reset;
  On on = On::received;
  std::string text;
  std::optional<std::chrono::nanoseconds> back;  // unplug: plugged in again after this
  std::string noise;                             // noise: the bytes
};

enum class Start {
  linuxShell,   // Linux up, its console activated
  ubootPrompt,  // the countdown already stopped, at the bootloader's prompt
  silent,       // hung: nothing answers until the reset button is pressed
};

// The start's name in test listings and failures: "linuxShell", "ubootPrompt", "silent".
void PrintTo(Start start, std::ostream* os);

struct Scenario {
  Start start = Start::linuxShell;
  // False: fresh from the box, no serial-terminal sketch yet, so the port relays nothing until
  // one has been programmed.
  bool sketchRunning = true;

  BootloaderBuild oldBuild = oldBootloader();
  BootloaderBuild installedBuild;  // give it an image to let a reset come up with it
  bool installedInFlash = false;   // which of the two lies in flash at power-on
  bool boardNameSaved = true;
  std::string boardName = "Zel";
  std::string hostname = "Zel";  // Linux's
  // What lies at 0x9f050000 at power-on; empty: a small valid system image.
  std::vector<std::uint8_t> systemImage;

  // Hosts that answer the board's ping; any other address never does: hosts in pingNoEcho
  // answer its ARP request but drop the echo (a firewall), any other is not there at all.
  std::vector<std::string> pingAlive = {"192.168.1.10"};
  std::vector<std::string> pingNoEcho;
  // Every download goes to 127.0.0.1 at this port, whatever serverip says.
  std::uint16_t tftpPort = 69;
  // Added to the size the bootloader reports after a download (and to filesize).
  std::int64_t downloadSizeError = 0;
  // The address the board's downloads come from: the board's address as the server sees it. A
  // loopback address, or another address of this host (in a network namespace of a test's own),
  // as a real board's come from its own address.
  std::string tftpFrom = "127.0.0.1";
  // Packets of the board's downloads that never reach the server (a firewall, a cable): every
  // request, so that each download runs out of retries with nothing on the wire; or everything
  // after the acknowledgement of data block `tftpLostAfterBlock`, as if the link went dead
  // there. The ping is not touched.
  bool tftpRequestsLost = false;
  std::optional<int> tftpLostAfterBlock;
  // The downloads that the dead link after tftpLostAfterBlock cuts: those of this file (empty:
  // of any), and of them only so many, from the first (unset: every one).
  std::string tftpLostFile;
  std::optional<int> tftpLostDownloads;
  // Asked at each ping instead of pingAlive when set, on the chip's thread: whether `host`
  // answers (a host whose addresses change while the board runs).
  std::function<bool(const std::string& host)> pingAnswers;

  // How long the user takes to press the reset button each time the update asks for it
  // (Board::resetRequested); unset: nobody is at the board to press it.
  std::optional<std::chrono::nanoseconds> userResetDelay;
  // Noise bytes on the line: sent at every power-on, and before every noiseEveryLines-th line.
  std::string noise;
  int noiseEveryLines = 0;
  std::chrono::nanoseconds charDelay{0};  // output slowed to this per character
  // The board's USB port vanishes when the console has received a line holding this text.
  std::string vanishOnReceived;
  // The microcontroller's relay hangs when the console has received a line holding this text:
  // the port stays, but nothing more passes either way. The system-on-chip goes on with what it
  // has received.
  std::string silentOnReceived;
  // Faults that strike once each, when their moment comes (sim/scenario.h's Fault).
  std::vector<Fault> faults;
  // How many cp.b into flash take Timing::writeSector per sector, from the first; unset: every
  // one.
  std::optional<int> slowWrites;
  // Flash that goes wrong, by the count of the command since the board was made (0 the first):
  // the cp.b into flash that writes one byte wrong (a bad cell), and the erase that reports its
  // sectors erased but leaves them as they were (the copy onto them then finds the flash not
  // erased).
  std::optional<int> corruptWrite;
  std::optional<int> eraseIgnored;
  // The cp.b into flash, by the same count, whose programming times out halfway: the first half
  // is written, then "Timeout writing to Flash".
  std::optional<int> writeTimeout;
  // The flash driver polls nothing while it erases or writes, as some vendors' builds: a Ctrl-C
  // then stops nothing, and what arrives meanwhile waits for the prompt. U-Boot's own CFI driver
  // takes one byte of the console before each sector it erases and after each 64 KiB it writes:
  // a Ctrl-C aborts the work there, any other byte is lost.
  bool flashIgnoresConsole = false;

  // The board's USB identity.
  std::string vendorId = "7f5a";
  std::string productId = "8c21";            // the sketch's
  std::string bootloaderProductId = "0c21";  // the microcontroller's own bootloader's
  std::string serialNumber = "ZEL0000001";
  std::string portPrefix = "/dev/ttyACM";  // the sketch's ports are this and a number

  Timing timing;
};

}  // namespace zel::sim
