// What the simulated board holds, as zelflash-sim --sim-board-state prints it: one key=value a
// line.
//   bootloader=, system=  new, old, erased, partial (the image's bytes and erased flash, as a
//                         write cut short leaves it) or other
//   environment=          saved (a valid one), erased or partial
//   board=                the board name saved in it
//   boots=                yes when a whole bootloader would start at power-on
//   repeats=              empty lines taken as "repeat the last command"
//   bricked=              yes once the board was reset while no whole bootloader was in flash
//   busy=                 erase, copy, download, ping or none: what its bootloader is doing
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/board.h"

namespace zel::sim {

// `newSystem` is the system image that the update writes.
std::string boardState(const Board& board, const std::vector<std::uint8_t>& newSystem);

}  // namespace zel::sim
