// The batches of the board dialogue, as tables of sends and expectations (docs/board-dialogue.md
// shows the same tables). Each function only builds its table from the dialogue's current values;
// dialogue.cpp runs them.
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

#include "flashing/context.h"
#include "flashing/long_wait.h"

namespace zel::flashing {

struct Step {
  enum class Kind { send, expect };
  Kind kind;
  std::string text;  // the text to send, or the pattern to expect
  // For an expectation that waits while the board erases or writes flash: what it does there.
  std::optional<FlashWork> work = std::nullopt;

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

BatchTable rebootBatch();
BatchTable autobootBatch();
BatchTable promptCheckBatch(const std::string& stopCommand);
// One attempt of the address set-up; `prompt` is the prompt name followed by ">".
BatchTable addressBatch(const std::string& serverAddr, const std::string& ipAddr,
                        const std::string& prompt);
BatchTable bootloaderWriteBatch(const std::string& prompt, const firmwareFile& bootloader);
// Whether the console answers at `prompt` (the prompt name followed by ">"), on a board whose
// bootloader write may still be running: the bootloader write's time-out, so that a write that
// outlasted it has as long again to end.
BatchTable consoleCheckBatch(const std::string& prompt);
// After the reset into the installed bootloader: the wait for its countdown, then its stop with
// `stopWord` and the board name saved.
BatchTable installedCountdownBatch();
BatchTable installedBootloaderBatch(const std::string& stopWord, const std::string& targetBoard);
BatchTable sysupgradeBatch(const std::string& targetBoard, const firmwareFile& sysupgrade);

}  // namespace zel::flashing
