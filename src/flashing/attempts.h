// The flashing attempts of an update (its stage 8): flash is called at most four times on the
// same session, with the addresses found anew between attempts, and the run's closing message or
// its failure.
//
// Runs on the update's main thread. It never ends the run itself: how the attempts ended is its
// result, which the driver turns into the next stage, a message or the exit status.
#pragma once

#include <string>
#include <string_view>

#include "expect/expecter.h"
#include "flashing/flash.h"
#include "flashing/flash_record.h"
#include "flashing/flash_settings.h"
#include "flashing/host.h"

namespace zel::flashing {

// How the attempts ended, and what the driver keeps of them.
struct AttemptsOutcome {
  enum class End {
    updated,        // an attempt succeeded; "All done! ..." has been printed
    failed,         // the attempts failed: the interactive console follows, unless `flash` says
                    // the bootloader may be half-written
    portGone,       // the board's serial port went away: no attempt, and no console, can follow
    noAddressLeft,  // this computer has no usable address at all: the run ends with status 1
  };
  End end = End::failed;
  // The run's flash record as the last attempt left it. While the bootloader is being written,
  // nothing more can be done from here: the run ends with the fatal stop kHalfWrittenStop (after
  // discovery's message, for noAddressLeft). An environment or a system image being written is
  // warned about (kEnvironmentErasedWarning, kSystemImagePartialWarning).
  FlashRecord flash;
  // What failed, in one line ("attempt 4 of 4 failed at \"ping 192.168.1.10\": ..."), for the
  // run's end; empty when updated.
  std::string failure;
  // The board showed no prompt where the bootloader region was being written, even after a
  // Ctrl-C: the half-written stop then adds kSilentBoardAdvice.
  bool silent = false;

  bool halfWritten() const { return flash.beingWritten(Region::bootloader); }
};

// What the run's end says to do after the attempts failed: after the console that follows
// them, and when the board's port went away.
inline constexpr std::string_view kAfterFailureAdvice =
    "Mend what the lines above say (the hints, the cable, the network), then run zelflash again.";
inline constexpr std::string_view kPortGoneAdvice =
    "Check the board's USB cable and its power (plug the cable in again if it came out), then "
    "run zelflash again.";

// Calls flash with `settings` and the run's flash record `record` (as the note of an earlier run
// leaves it) until an attempt succeeds, at most four times. Before each repeat it prints the
// failed attempt's text (escaped: base/terminal_text.h) and its error's message, one line each,
// and has discovery move the addresses on (user-given addresses too); when this computer has no
// other address, the repeat keeps the ones in use and says so. Every other field stays. While
// this run has left the bootloader region being written the addresses stay (they reached the
// board), and the repeat writes the bootloader again at the prompt the board waits at.
//
// No repeat follows a failure that another attempt cannot mend: the board's serial port gone,
// the console silent at the bootloader prompt, a protected flash, or no address on this computer
// at all. After the last failed attempt it writes to host.err (nothing without it) the failure
// as the run ends with it: "The update failed: attempt N of 4 failed at \"COMMAND\": CAUSE", the
// last command sent to the board and the cause; then the board's own line (U-Boot's error, or the
// last line it printed); then the hints (flashing/diagnosis.h), judged from the journal's records
// of that attempt. Hints about a failed download also follow every earlier failed attempt.
//
// After a success it prints "All done! Enjoy your updated " and the board name. Then, without
// `interactive`, it waits 10 s, unless the bootloader may be half-written or the port is gone.
[[nodiscard]] AttemptsOutcome runFlashingAttempts(expect::Expecter& exp, FlashSettings settings,
                                                  bool interactive, const Host& host,
                                                  FlashRecord record = {});

}  // namespace zel::flashing
