// flash: one attempt of the board dialogue that installs the images (docs/board-dialogue.md).
//
// flash talks to the board's Linux shell and U-Boot over an open expect session: it reboots the
// board (or asks for the reset button, or goes on from the bootloader prompt it finds the board
// at), stops the autoboot, reads the prompt name, replaces the
// bootloader when the choice is on or the bootloader is old, sets the addresses and proves them
// with a ping, and has U-Boot download, erase and copy the system image and boot it.
//
// It runs on the update's main thread and blocks it for the whole attempt. Every wait ends (each
// expectation has its time-out). It never ends the run itself: what the caller must act on (the
// bootloader must be replaced from now on, the host has no address left, the bootloader region
// may be half-written) is in its result. The file server must be serving the two images under
// their bare names before flash is called.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/output.h"
#include "expect/expecter.h"
#include "fileserver/journal.h"
#include "flashing/context.h"
#include "flashing/long_wait.h"
#include "platform/network.h"
#include "platform/pace.h"

namespace zel::flashing {

// The dialogue's pauses, at the product's pace: after the prompt name is known, before the
// bootloader's download (after its address set-up), after the reset into the new bootloader is
// sent, before the system image's batch, and the closing wait after the last attempt (without
// the console).
inline constexpr std::chrono::seconds kAfterPromptPause{1};
inline constexpr std::chrono::seconds kBeforeBootloaderPause{2};
inline constexpr std::chrono::seconds kAfterBootloaderResetPause{1};
inline constexpr std::chrono::seconds kBeforeSystemImagePause{2};
inline constexpr std::chrono::seconds kClosingWait{10};

// What an attempt needs of the host beside the session: where the progress lines go, the
// interfaces that discovery lists, and the pace of the dialogue's pauses and time-outs (the
// product's unless a test runs faster). The hints after a failed step (flashing/diagnosis.h) go
// to `err`, judged from what the file server's `journal` saw; without `err` no hint is given,
// and without `journal` none about a download. The referenced objects belong to the caller.
struct Host {
  Output& out;
  platform::NetworkInterfaces& interfaces;
  platform::Pace pace;
  Output* err = nullptr;
  const fileserver::Journal* journal = nullptr;
  bool windows = false;  // this computer runs Windows: the hints give its firewall command
  // Told on the update's thread when one of the dialogue's long waits begins (flashing/
  // long_wait.h), and with nullopt when it has ended, passed or failed; may be empty.
  std::function<void(const std::optional<LongWait>&)> onLongWait;
};

// The steps of an attempt whose failure the hints judge; every other failure is `other`.
enum class FlashStep {
  other,
  ping,                // the address set-up's ping of the server address
  bootloaderDownload,  // the bootloader image's tftp and its "Bytes transferred" check
  systemDownload,      // the system image's tftp and its check
};

// Where an attempt failed: the step, when its batch began, whether the step ran out of time (and
// not, say, out of console), the addresses in use there (an address set-up may have moved them
// on), and for a download its image.
struct FailedStep {
  FlashStep step = FlashStep::other;
  std::chrono::steady_clock::time_point started;
  bool timedOut = false;
  std::string serverAddr;
  std::string ipAddr;
  ImageFile image;
};

// A board whose bootloader region may be half-written: an erase of it was sent, or the board was
// found waiting at a bootloader's prompt, and no complete write of the bootloader image has been
// seen since. The bootloader the board was running still runs from its memory, at the prompt
// `promptName` + ">"; a reset or a power cut would leave the board without one. `answered`: the
// console answered at that prompt (false when the attempt stopped because it did not).
struct HalfWritten {
  std::string promptName;
  bool answered = true;
};

// The fatal stop of a run that cannot go on while the bootloader region may be half-written.
inline constexpr std::string_view kHalfWrittenStop =
    "The bootloader may be only half written: do NOT power off or reset the board, or it will not "
    "start again. Reconnect the USB cable and run zelflash again; it will write the bootloader "
    "again from the board's prompt.";

// Said on standard error when the attempts end while the system image's region may hold
// neither image (FlashResult::systemImagePartial).
inline constexpr std::string_view kSystemImagePartialWarning =
    "The system image may be only partly written: the board will stop at its bootloader instead "
    "of starting Linux until it is written again. Run zelflash again to write it.";

// Said on standard error when the attempts end with the environment's sector erased and the
// board name not saved again (FlashResult::environmentErased).
inline constexpr std::string_view kEnvironmentErasedWarning =
    "The bootloader's saved settings may be erased: the board starts with its defaults and "
    "without its board name until zelflash saves it again. Run zelflash again to save it.";

// The outcome of one attempt. Success: no error, and `output` is the text gathered by the last
// expectation of the system-image write (the reset into the new system). Failure: the expect
// engine's error of the failing step, unchanged, and the text that step gathered (empty when the
// autoboot stop or the prompt check failed); `failed` says where, for the hints, and `halfWritten`
// whether the attempt leaves the bootloader region perhaps half-written. `noAddressLeft`: an
// address set-up failed and discovery found no other address of the host, so no attempt can
// follow. Either way, `replaceBootloader` says that the attempt found an old bootloader: every
// later attempt replaces it too, as -bl asks.
struct FlashResult {
  std::string output;
  std::optional<Error> err;
  FailedStep failed;
  std::optional<HalfWritten> halfWritten = std::nullopt;
  bool noAddressLeft = false;
  bool replaceBootloader = false;
  // The system image's region: unset when the attempt sent no erase of it; true when it sent
  // one and saw no whole copy read back since (the region may hold neither image: the board
  // stops at its bootloader instead of starting Linux); false once the copy was read back whole.
  std::optional<bool> systemImagePartial = std::nullopt;
  // The same for the environment's sector: true from its erase until the board name has been
  // saved there (the bootloader then starts with its defaults, without the board name).
  std::optional<bool> environmentErased = std::nullopt;

  bool ok() const { return !err; }
};

// One attempt from the reboot stage on. A board found at a bootloader's prompt instead of the
// Linux shell is not asked for the reset button. When `bootloaderWhole` (an earlier attempt of
// this run left the bootloader region whole: its result had no `halfWritten`), the attempt goes
// on from that prompt as after the prompt check. Otherwise the region may be half-written, and
// the attempt goes on as writeBootloaderAgain does.
[[nodiscard]] FlashResult flash(expect::Expecter& exp, FlashSettings ctx, const Host& host,
                                bool bootloaderWhole = false);

// One attempt on a board that waits at the bootloader prompt `promptName` + ">" with its bootloader
// region perhaps half-written (the previous attempt's `halfWritten`): no reboot and no reset
// request. It checks that the console answers at that prompt, writes the bootloader again from
// there as the bootloader replacement does (from its address set-up to the installed
// bootloader's set-up), then goes on with the address set-up and the system image as flash
// does.
[[nodiscard]] FlashResult writeBootloaderAgain(expect::Expecter& exp, FlashSettings ctx,
                                               const Host& host, const std::string& promptName);

}  // namespace zel::flashing
