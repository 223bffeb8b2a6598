// zelflash-sim's own options, all starting with --sim-: the board's scenario, the pace, the
// mode (the board and the update in one process, the board alone behind a socket, the update
// against such a board, or a look at what it holds) and the simulated user. The rest of the
// command line is zelflash's, passed on as it is.
//
// parseSimOptions() takes them off the command line; simHelp() is the text of --sim-help (also
// printed for --help before zelflash's own).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sim/scenario.h"

namespace zel::sim {

struct SimOptions {
  enum class Mode {
    together,    // the board and the update in this process
    boardServe,  // --sim-board-serve: only the board, behind a socket
    boardAt,     // --sim-board-at: the update, against the board behind a socket
    boardState,  // --sim-board-state: what the board behind a socket holds
  };
  Mode mode = Mode::together;
  std::filesystem::path socket;  // the board's, for every mode but together

  Scenario scenario;
  bool fast = false;
  // The data folder (--sim-data); empty: one in the bundle's temporary folder, gone at the end.
  std::filesystem::path dataDir;
  // --sim-board-at's user: presses the reset button this long after the update asks for it;
  // unset: never (--sim-user-reset=never, the default).
  std::optional<std::chrono::milliseconds> userReset;
  bool help = false;                   // --help or --sim-help
  std::vector<std::string> arguments;  // zelflash's
};

// The options in `args` (without the program's name). `bootloaderImage` identifies the
// installed bootloader (the bundle's). Fails with a line for an unknown --sim- option or a
// malformed value.
[[nodiscard]] std::expected<SimOptions, std::string> parseSimOptions(
    const std::vector<std::string>& args, std::vector<std::uint8_t> bootloaderImage);

// zelflash-sim's usage: every --sim- option, one a line or two.
std::string simHelp();

}  // namespace zel::sim
