// The flashing attempts of an update (its stage 8): flash is called at most four times on the
// same session, with the addresses found anew between attempts, and the run's closing message.
//
// Runs on the update's main thread. It never ends the run itself: how the attempts ended is its
// result, which the driver turns into the next stage, a message or the exit status.
#pragma once

#include <string>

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
    noAddressLeft,  // discovery found no other address of the host: the run ends with status 1
  };
  End end = End::failed;
  // The run's flash record as the last attempt left it. While the bootloader is being written,
  // nothing more can be done from here: the run ends with the fatal stop kHalfWrittenStop (after
  // discovery's message, for noAddressLeft). An environment or a system image being written is
  // warned about (kEnvironmentErasedWarning, kSystemImagePartialWarning).
  FlashRecord flash;
  // The board showed no prompt where the bootloader region was being written, even after a
  // Ctrl-C: the half-written stop then adds kSilentBoardAdvice.
  bool silent = false;

  bool halfWritten() const { return flash.beingWritten(Region::bootloader); }
};

// Calls flash with `settings` and the run's flash record `record` (as the note of an earlier run
// leaves it) until an attempt succeeds, at most four times. Before each repeat it prints the
// failed attempt's text and its error's message, one line each, and has discovery move the
// addresses on (user-given addresses too); every other field stays. While this run has left the
// bootloader region being written the addresses stay (they reached the board), and the repeat
// writes the bootloader again at the prompt the board waits at; when the console did not answer
// there, the attempts end at once. Nothing is printed after the fourth failure. After every
// failed attempt, the fourth too, the hints about a failed download (flashing/diagnosis.h) go to
// host.err, judged from the journal's records of that attempt. After a success it prints "All
// done! Enjoy your updated " and the board name. Then, without `interactive`, it waits 10 s
// unless the bootloader may be half-written.
[[nodiscard]] AttemptsOutcome runFlashingAttempts(expect::Expecter& exp, FlashSettings settings,
                                                  bool interactive, const Host& host,
                                                  FlashRecord record = {});

}  // namespace zel::flashing
