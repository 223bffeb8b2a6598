// The state of one flashing attempt and the pieces its steps share: running a table as a batch,
// the address set-up and the bootloader replacement. Internal to the flashing module.
#pragma once

#include <string>

#include "expect/expecter.h"
#include "flashing/batches.h"
#include "flashing/context.h"
#include "flashing/flash.h"

namespace zel::flashing {

struct Dialogue {
  expect::Expecter& exp;
  context ctx;  // the attempt's own copy: address set-ups replace its addresses
  const Host& host;
  std::string fwShell;  // the prompt name in front of ">"
};

// Runs `table` as one batch of BSnd and BExp steps under its time-out.
[[nodiscard]] expect::BatchResult runBatch(expect::Expecter& exp, const BatchTable& table);

// The text gathered by the last expectation of a batch; empty when it reached none.
std::string lastOutput(const expect::BatchResult& result);

// Sets serverip and ipaddr and pings the server, waiting for `prompt` after the first setenv. At
// most four attempts; after each failed one, discovery moves the attempt's addresses on (and may
// end the run). Fails with the last attempt's text and error.
[[nodiscard]] FlashResult setUpAddresses(Dialogue& d, const std::string& prompt);

// Writes the bootloader image and erases the environment from the old bootloader, resets into
// the installed bootloader and saves the board name there. Afterwards the prompt name is
// "kestrel".
[[nodiscard]] FlashResult replaceBootloader(Dialogue& d);

}  // namespace zel::flashing
