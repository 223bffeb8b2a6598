// The batches of the board dialogue, as tables of sends and expectations (docs/board-dialogue.md
// shows the same tables). Each function only builds its table from the attempt's current values
// and the flash map (flashing/flash_map.h) it is given; flashing/batch_runner.h runs them. Each
// step says what it is (Step::Is) where the attempt must tell it apart: nothing is recognised
// later by its text.
//
// Texts go out exactly as built: every command line ends in one line feed, and addresses, names
// and sizes stand in the patterns unescaped.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flashing/flash_map.h"
#include "flashing/flash_record.h"
#include "flashing/flash_settings.h"
#include "flashing/long_wait.h"

namespace zel::flashing {

// Another answer of the board to an expectation than the pattern that passes it.
struct Answer {
  enum class Kind {
    error,             // U-Boot refused or failed the command: the step ends at once
    protectedSectors,  // U-Boot's warning that it leaves protected sectors (group 1: how many)
                       // unerased: the step ends at once
    // The board cannot read the flash back: the step passes without a checksum.
    noReadBackCommand,  // U-Boot has no crc32 command
    noChecksum,         // its crc32 printed no checksum in the form the pattern takes
    noValue,            // the board printed no value for the variable asked: the step passes
    // The check of a download before any erase, `crc32 $fileaddr $filesize`:
    downloadDiffers,  // a checksum other than the file's (group 1): the step fails at once
    noDownloadCheck,  // no checksum (no crc32, or another answer): the step ends, and the
                      // stage goes on without it
    // The board answers somewhere else than the pattern waits for: the step ends at once, and
    // the stage goes on from where the board is (TableResult::answered says which).
    bootloaderPrompt,  // U-Boot waits at its prompt (group 1: the prompt name)
    linuxStarting,     // Linux runs or starts, but shows no shell prompt yet
    failedDownload,    // the prompt after the tftp line's echo with no "Bytes transferred" before
                       // it: U-Boot gave up the download (an error, looked for after the pattern)
  };
  Kind kind;
  std::string pattern;  // matches the board's whole line

  // Whether this answer passes its step (else it ends the step's batch).
  bool passes() const {
    return kind == Kind::noReadBackCommand || kind == Kind::noChecksum || kind == Kind::noValue;
  }

  friend bool operator==(const Answer&, const Answer&) = default;
};

// A send of an erase: the region it erases and how many sectors its range covers.
struct Erase {
  Region region;
  std::uint32_t sectors;

  friend bool operator==(const Erase&, const Erase&) = default;
};

struct Step {
  enum class Kind { send, expect };
  // What an expectation is, where what follows its answer depends on it: the answers to the
  // ping, to each download and to a saveenv, and each read-back. Every other step is `plain`.
  enum class Is {
    plain,
    ping,                // the ping's "is alive"
    bootloaderDownload,  // the bootloader image's "Bytes transferred"
    systemDownload,      // the system image's "Bytes transferred"
    save,                // the prompt after a saveenv
    readBack,            // the crc32's checksum
  };
  Kind kind;
  std::string text;  // the text to send, or the pattern to expect
  // For an expectation that waits while the board erases or writes flash: what it does there.
  std::optional<FlashWork> work = std::nullopt;
  // For an expectation: the board's other answers. An error or a protection warning is looked
  // for before the pattern (U-Boot's warning comes before its "Erased N sectors", and an error
  // that has arrived wins over a prompt after it); a way of passing without the pattern after it.
  std::vector<Answer> answers = {};
  // For a send: the erase it sends.
  std::optional<Erase> erase = std::nullopt;
  Is is = Is::plain;

  friend bool operator==(const Step&, const Step&) = default;
};

// A table of steps and the time-out of each of its expectations.
struct BatchTable {
  std::vector<Step> steps;
  std::chrono::seconds timeout;
};

// The autoboot banner in its three forms; groups 2 and 3 hold the stop word of the first and the
// third form.
inline constexpr std::string_view kAutobootPattern =
    "(stop with '([a-z]+)'|Hit any key to stop autoboot|type '([a-z]+)' to enter u-boot console)";
// The whole match of the old banner, which any key stops.
inline constexpr std::string_view kOldBanner = "Hit any key to stop autoboot";

// "Bytes transferred = " and the size, matched only when no further digit follows, so that an
// expected 694682 does not accept a download of 6946820 bytes.
std::string bytesTransferredPattern(std::int64_t size);

// Ctrl-C, the byte that U-Boot answers at its prompt with "<INTERRUPT>" and the prompt, running
// nothing; at the Linux shell it gives a fresh prompt. An empty line would repeat U-Boot's last
// command.
inline constexpr std::string_view kCtrlC = "\x03";

// A U-Boot prompt as the last thing the board printed (it waits for a command); group 1 holds the
// prompt name.
inline constexpr std::string_view kPromptAtEndPattern = "(?:^|\n)([0-9a-zA-Z]+)> *$";

// The first contact: Ctrl-C; at the Linux shell "reboot -f". Its expectation also ends at a U-Boot
// prompt (bootloaderPrompt) or at signs of Linux without a shell prompt (linuxStarting).
BatchTable rebootBatch();
// The same after an empty line, sent only where the console showed Linux or, while no region is
// being written, nothing at all.
BatchTable wakeBatch();
// A board whose bootloader region is being written: first nothing is sent while an erase or a
// copy may still run (the longest of their time-outs), then Ctrl-C. Each ends at a U-Boot prompt,
// or at Linux (linuxStarting).
BatchTable listenBatch();
BatchTable interruptBatch();
// After a ping or a download that ran out of time while U-Boot may still run it: Ctrl-C, then the
// prompt after its "Abort" (or "<INTERRUPT>" when the command had ended), under `timeout`.
BatchTable abortBatch(std::chrono::seconds timeout);
// After an erase or a copy that ran out of time: nothing sent, the prompt awaited as long again.
BatchTable flashWorkEndBatch(std::chrono::seconds timeout);
BatchTable autobootBatch();
BatchTable promptCheckBatch(const std::string& stopCommand);
// One attempt of the address set-up; `prompt` is the prompt name followed by ">".
BatchTable addressBatch(const std::string& serverIp, const std::string& boardIp,
                        const std::string& prompt);
// The read-back of a region: U-Boot's crc32 prints "CRC32 for 9f000000 ... 9f03ffff ==> 1a2b3c4d";
// other builds "CRC32 for 9f000000 ... 9f03ffff: 0x1a2b3c4d" or "... = 1a2b3c4d". Group 1 holds the
// checksum. Its other answers mean that no read-back is possible: "Unknown command 'crc32' - try
// 'help'", or the prompt after the echo of the crc32 line with no checksum before it.
inline constexpr std::string_view kFlashCheckPattern =
    "(?:==>|(?i:crc32 for)[^\n]*?[=:]) *(?:0x)?([0-9a-fA-F]{8})";

// The hand-over to the new system after the reset: U-Boot's "## Transferring control to Linux"
// (debug builds only), "Starting kernel ...", or the kernel's own first line.
inline constexpr std::string_view kHandOverPattern =
    "Transferring control to Linux|Starting kernel|Linux version ";

// The line of U-Boot's protection warning before an erase; group 1 holds how many of the range's
// sectors it leaves as they are.
inline constexpr std::string_view kProtectedSectorsPattern =
    "- Warning: ([0-9]+) protected sectors will not be erased![^\\n]*\\n";

// The bootloader write from `prompt`: the download and its checks (U-Boot's byte count, then its
// CRC-32 of the download against the file's). Then, as batches of their own: the region read
// back as it is before its erase (for the note), and bootloaderEraseBatch, the erase of the
// bootloader's sectors and the copy. Where the board gives no checksum of the download, the
// erase waits until the region is known to be readable back by cmp.b. Then, each as a
// batch of its own: the read-back of the bootloader's region over the image's length, at `prompt`,
// and the environment's erase with the reset into the new bootloader.
BatchTable bootloaderWriteBatch(const FlashMap& map, const std::string& prompt,
                                const ImageFile& bootloader);
BatchTable bootloaderEraseBatch(const FlashMap& map);
BatchTable bootloaderCheckBatch(const FlashMap& map, const std::string& prompt,
                                const ImageFile& bootloader);
// U-Boot's cmp.b of `image.size` bytes of flash at `address` with the download at $fileaddr (the
// count in hexadecimal), at `prompt`: "Total of N byte(s) were the same" (U-Boot up to 2012:
// "Total of N bytes were the same"), group 1 holding N in decimal, after a line "byte at 0x...
// (0x..) != byte at 0x... (0x..)" where they differ. "Unknown command" means no cmp.
BatchTable compareBatch(std::uint32_t address, const ImageFile& image, const std::string& prompt);
// The bootloader's region read back sector by sector at `prompt`: one crc32 of each of the
// region's sectors, over the map's sector size, in the region's order.
BatchTable bootloaderSectorsBatch(const FlashMap& map, const std::string& prompt);
BatchTable environmentEraseBatch(const FlashMap& map);
// After the reset into the installed bootloader: the wait for its countdown, then its stop with
// `stopWord` and the board name saved, at the map's installed prompt.
BatchTable installedCountdownBatch();
BatchTable installedBootloaderBatch(const FlashMap& map, const std::string& stopWord,
                                    const std::string& targetBoard);
// At the installed bootloader's prompt: the board name the board prints ("board=" and the name;
// group 1), or none (the prompt after the echo without it: the noValue answer).
BatchTable boardNameLineBatch(const FlashMap& map);
// At the installed bootloader's prompt: the board name saved again, as its set-up saves it.
BatchTable boardNameBatch(const FlashMap& map, const std::string& targetBoard);

// What U-Boot prints at power-on when its environment sector holds no valid environment (erased,
// or cut off while it was being written): it then runs with its built-in defaults.
inline constexpr std::string_view kDefaultEnvironmentWarning = "bad CRC, using default environment";
// The system image: the board name's check, the download and its checks (as the bootloader's),
// the erase and the copy; systemEraseBatch the erase and the copy alone.
// Then, each as a batch of its own: the read-back of what the copy wrote, and the reset into the
// new system.
BatchTable systemImageBatch(const FlashMap& map, const std::string& targetBoard,
                            const ImageFile& image);
BatchTable systemEraseBatch(const FlashMap& map, const ImageFile& image);
BatchTable systemImageCheckBatch(const FlashMap& map, const ImageFile& image);
BatchTable bootSystemBatch();
// The crc32 of `image.size` bytes of flash at `address` at `prompt`, as two steps under
// `timeout`.
BatchTable flashCheckBatch(std::uint32_t address, const ImageFile& image, const std::string& prompt,
                           std::chrono::seconds timeout);
BatchTable flashCheckBatch(std::uint32_t address, std::uint32_t length, const std::string& prompt,
                           std::chrono::seconds timeout);

}  // namespace zel::flashing
