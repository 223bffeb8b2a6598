// The flashing attempts of an update (its stage 7): flash is called at most four times on the
// same session, with the addresses found anew between attempts, and the run's closing message.
//
// Runs on the update's main thread. It never ends the run itself: how the attempts ended is its
// result, which the driver turns into the next stage, a message or the exit status.
#pragma once

#include <string>

#include "expect/expecter.h"
#include "flashing/context.h"
#include "flashing/flash.h"

namespace zel::flashing {

// How the attempts ended, and what the driver keeps of them.
struct AttemptsOutcome {
  enum class End {
    updated,        // an attempt succeeded; "All done! ..." has been printed
    failed,         // four attempts failed: the interactive console follows
    noAddressLeft,  // discovery found no other address of the host: the run ends with status 1
  };
  End end = End::failed;
  // The bootloader region may be half-written and nothing more can be done from here: the run
  // ends with the fatal stop kHalfWrittenStop (after discovery's message, for noAddressLeft).
  bool halfWritten = false;
  // An attempt sent the system image's erase and no later one read a whole copy back: the
  // region may hold neither image (kSystemImagePartialWarning).
  bool systemImagePartial = false;
  // The same for the environment's sector and the board name (kEnvironmentErasedWarning).
  bool environmentErased = false;
  // An attempt found an old bootloader: the replacement is on from now on, as -bl asks.
  bool replaceBootloader = false;
  // The addresses in use at the end; discovery may have moved them on between attempts.
  std::string serverAddr;
  std::string ipAddr;
};

// Calls flash with `ctx` until an attempt succeeds, at most four times. Before each repeat it
// prints the failed attempt's text and its error's message, one line each, has discovery move
// the addresses on (user-given addresses too); the bootloader choice an attempt switched on
// carries over, and every other field stays. After an attempt that leaves the bootloader region
// perhaps half-written (FlashResult::halfWritten) the addresses stay, and the repeat is
// writeBootloaderAgain at the prompt the board waits at, not flash; when the console did not
// answer there, the attempts end at once, half-written. Nothing is printed after the fourth
// failure. After every failed attempt, the fourth too, the hints about a failed download
// (flashing/diagnosis.h) go to host.err, judged from the journal's records of that attempt.
// After a success it prints "All done! Enjoy your updated " and the board name. Then, without
// `interactive`, it waits 10 s when the attempts succeeded or all four failed.
[[nodiscard]] AttemptsOutcome runFlashingAttempts(expect::Expecter& exp, FlashSettings ctx,
                                                  bool interactive, const Host& host);

}  // namespace zel::flashing
