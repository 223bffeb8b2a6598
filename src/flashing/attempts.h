// The flashing attempts of an update (its stage 7): flash is called at most four times on the
// same session, with the addresses found anew between attempts, and the run's closing message.
//
// Runs on the update's main thread; like flash it may end the run through discovery
// (ExitRequest(1)) when the host has no other address. It ends the run with the fatal stop
// kHalfWrittenStop when an attempt leaves the bootloader region perhaps half-written and the
// console does not answer at the bootloader's prompt, or the fourth attempt leaves it so.
#pragma once

#include <string>

#include "expect/expecter.h"
#include "flashing/context.h"
#include "flashing/flash.h"

namespace zel::flashing {

// Calls flash with `ctx` until an attempt succeeds, at most four times. Before each repeat it
// prints the failed attempt's text and its error's message, one line each, has discovery replace
// the driver's `serverAddr` and `ipAddr` (user-given addresses too) and copies them into `ctx`;
// every other field, the bootloader choice included, carries over. After an attempt that leaves
// the bootloader region perhaps half-written (FlashResult::halfWritten) the addresses stay, and
// the repeat is writeBootloaderAgain at the prompt the board waits at, not flash. Nothing is
// printed after the fourth failure. After every failed attempt, the fourth too, the hints about a
// failed download (flashing/diagnosis.h) go to host.err, judged from the journal's records of that
// attempt. After a success it prints "All done! Enjoy your updated " and the board name. Then,
// without `interactive`, it waits 10 s, whatever the outcome: after four failures the console
// follows that wait (with -i it follows at once).
//
// Returns whether the interactive console must open: `interactive` is on, or every attempt
// failed.
[[nodiscard]] bool runFlashingAttempts(expect::Expecter& exp, context ctx, std::string& serverAddr,
                                       std::string& ipAddr, bool interactive, const Host& host);

}  // namespace zel::flashing
