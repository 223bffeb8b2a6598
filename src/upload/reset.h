// Reset into the bootloader: the 1200-baud touch that restarts the board's microcontroller into its
// own bootloader, and the wait for its serial port to go and come back.
//
// Opening the board's port at 1200 baud and dropping DTR makes the microcontroller restart into
// its bootloader, whose port goes away and comes back, possibly under another name. reset() does
// the touch and then watches the port list until it learns that name. The same wait serves after
// programming, when the bootloader hands over to the new sketch.
//
// All functions run on the caller's thread; progress lines go to `out`. Nothing started here
// outlives the call: the time-out of a wait is a deadline that the polls check.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/output.h"
#include "platform/pace.h"
#include "platform/serial.h"

namespace zel::upload {

// The waits of a reset, at the product's pace: how long the touch holds DTR down, how often the
// port list is polled, the pause after the new port is found, and how long a reset may take.
inline constexpr std::chrono::milliseconds kTouchHold{200};
inline constexpr std::chrono::milliseconds kPollInterval{100};
inline constexpr std::chrono::milliseconds kFoundPause{500};
inline constexpr std::chrono::seconds kResetTimeout{10};

// A name that stands in exactly one of the two lists: a port that came or went. Each name of
// `slice1` counts 1 however often it stands there; each time a name stands in `slice2` adds 1; a
// name whose count is exactly 1 is returned (the first such in the order of `slice1`, then
// `slice2`), else "".
[[nodiscard]] std::string differ(const std::vector<std::string>& slice1,
                                 const std::vector<std::string>& slice2);

// Opens `port` at 1200 baud, drops DTR, holds it 200 ms and closes the port (on every way out once
// it is open). Failures: "Open port NAME: ...", "Can't set DTR: ...".
[[nodiscard]] Result touchSerialPortAt1200bps(platform::SerialPorts& ports, const std::string& port,
                                              const platform::Pace& pace);

// Which ports the second phase of waitReset() takes for come: only those that come while it
// watches (the touch's wait), or also those that came since `beforeReset` was taken and are
// listed when it starts. The wait after programming takes its `beforeReset` before the tool
// starts, so a port that is new by then is the sketch's, listed before the wait looked.
enum class Arrivals { whileWatching, sinceBeforeReset };

// Waits for a port to go (any change against `beforeReset`) and then for a port to come (any
// change against the list taken when the first change was seen; with `sinceBeforeReset`, that
// list without the names that `beforeReset` lacks), polling every 100 ms. Returns the port that
// came, after "Found upload port:  NAME" and a pause of 500 ms; or `originalPort` once
// `timeout` has passed since the call. Never fails: a failed listing counts as empty. Every wait
// here, `timeout` too, runs at `pace`.
[[nodiscard]] std::string waitReset(Output& out, platform::SerialPorts& ports,
                                    const std::vector<std::string>& beforeReset,
                                    const std::string& originalPort, std::chrono::seconds timeout,
                                    const platform::Pace& pace,
                                    Arrivals arrivals = Arrivals::whileWatching);

// The whole step: the port list, the touch of `port` and, with `wait`, the wait of up to 10 s.
// Returns the name to use next (`port` itself without `wait`). Failures: "Get port list before
// reset: ...", "1200bps Touch: Open port NAME: ...", "1200bps Touch: Can't set DTR: ...".
[[nodiscard]] std::expected<std::string, Error> reset(Output& out, platform::SerialPorts& ports,
                                                      const std::string& port, bool wait,
                                                      const platform::Pace& pace);

}  // namespace zel::upload
