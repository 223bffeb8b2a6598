// The update driver: one whole update, from the command line to the exit status.
//
// run() takes the arguments after the program's name and the platform the update reaches the
// world through, and returns the exit status (kStatusDone and the others below). It never calls
// exit(), and when it returns no thread of the update is left,
// so tests can run many updates in one process. When the terminal is a console window that
// closes with the program (Terminal::closesAtExit), run() asks for a key before it returns,
// whatever the status, so that the last lines can be read.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/output.h"
#include "expect/session.h"
#include "platform/pace.h"
#include "platform/platform.h"

namespace zel::driver {

// The exit statuses of a run, for the user's scripts: the update done (with or without the
// console after it); the update failed (also when the console followed), or no serial port, or
// any other stop; a bad command line; the run ended with the bootloader half written (the board
// must not be powered off: run zelflash again). An interruption ends the program with
// platform::kInterruptedStatus (130), or kStatusHalfWritten when it leaves the bootloader half
// written.
inline constexpr int kStatusDone = 0;
inline constexpr int kStatusFailed = 1;
inline constexpr int kStatusUsage = 2;
inline constexpr int kStatusHalfWritten = 3;

// The board console's expect session: the time-out of an expectation that names none and the
// interval of its periodic drain, at the product's pace.
inline constexpr std::chrono::seconds kSessionTimeout{10};
inline constexpr std::chrono::milliseconds kSessionCheckInterval{100};

// The options of the session on the board's console at `pace`: the periodic drain, the pause
// before each step, and the verbose lines (off) to `out`. Its time-out is pace(kSessionTimeout).
[[nodiscard]] std::vector<expect::Option> sessionOptions(const platform::Pace& pace, Output& out);

int run(const std::vector<std::string>& arguments, platform::Platform& platform);

}  // namespace zel::driver
