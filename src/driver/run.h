// The update driver: one whole update, from the command line to the exit status.
//
// run() takes the arguments after the program's name and the platform the update reaches the
// world through, and returns the exit status: 0 for a normal end, 1 for a fatal stop, 2 for a
// bad command line. It never calls exit(), and when it returns no thread of the update is left,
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

// The board console's expect session: the time-out of an expectation that names none and the
// interval of its periodic drain, at the product's pace.
inline constexpr std::chrono::seconds kSessionTimeout{10};
inline constexpr std::chrono::milliseconds kSessionCheckInterval{100};

// The options of the session on the board's console at `pace`: the periodic drain, the pause
// before each step, and the verbose lines (off) to `out`. Its time-out is pace(kSessionTimeout).
[[nodiscard]] std::vector<expect::Option> sessionOptions(const platform::Pace& pace, Output& out);

int run(const std::vector<std::string>& arguments, platform::Platform& platform);

}  // namespace zel::driver
