// flash: one attempt of the board dialogue that installs the images (docs/board-dialogue.md).
//
// flash talks to the board's Linux shell and U-Boot over an open expect session: it reboots the
// board (or asks for the reset button), stops the autoboot, reads the prompt name, replaces the
// bootloader when the choice is on or the bootloader is old, sets the addresses and proves them
// with a ping, and has U-Boot download, erase and copy the system image and boot it.
//
// It runs on the update's main thread and blocks it for the whole attempt. Every wait ends (each
// expectation has its time-out). It may set ctx.flashBootloader, which is the driver's -bl flag,
// and it may end the run: when an address set-up fails and the host has no other address,
// discovery prints its message and throws ExitRequest(1). The file server must be serving the two
// images under their bare names before flash is called.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/output.h"
#include "expect/expecter.h"
#include "flashing/context.h"
#include "platform/network.h"

namespace zel::flashing {

using Sleep = std::function<void(std::chrono::nanoseconds)>;

// Sleeps for real; the default pause of the dialogue.
void realSleep(std::chrono::nanoseconds duration);

// What an attempt needs of the host beside the session: where the progress lines go, the
// interfaces that discovery lists, and how the dialogue pauses (tests may shorten the 1 s and 2 s
// pauses). The referenced objects belong to the caller.
struct Host {
  Output& out;
  platform::NetworkInterfaces& interfaces;
  Sleep sleep = realSleep;
};

// The outcome of one attempt. Success: no error, and `output` is the text gathered by the last
// expectation of the system-image write. Failure: the expect engine's error of the failing step,
// unchanged, and the text that step gathered (empty when the autoboot stop or the prompt check
// failed).
struct FlashResult {
  std::string output;
  std::optional<Error> err;

  bool ok() const { return !err; }
};

[[nodiscard]] FlashResult flash(expect::Expecter& exp, context ctx, const Host& host);

}  // namespace zel::flashing
