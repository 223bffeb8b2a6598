// serialMonitor: the interactive console on the board, the last stage of an update.
//
// What the board prints is shown on the user's terminal, and each line the user types is sent
// to the board. The terminal is in raw mode meanwhile, and the line editor (line_editor.h) does
// the echo and the editing.
#pragma once

#include "base/error.h"
#include "platform/serial.h"
#include "platform/terminal.h"

namespace zel::console {

// Prints the two banner lines, puts `terminal` into raw mode and runs the console on `serport`
// until the user leaves: the line "exit" (nothing is sent), Ctrl-D on an empty line, Ctrl-C, or
// the end or failure of the terminal's input. Every other line goes to the board followed by a
// line feed alone, in one write. When raw mode cannot be set (standard input is no terminal),
// returns right after the banner.
//
// `serport` is the caller's and stays open. A task copies the board's output to the screen
// while the console runs; it has ended when serialMonitor returns, and the terminal's mode is
// restored. Fails with the write's error when a line cannot be sent to the board (the driver's
// fatal stop); the user's leaving, or a terminal that cannot be put into raw mode, is success.
//
// The copy task reads with SerialPort::readFor(), so that it can end while the port stays open.
[[nodiscard]] Result serialMonitor(platform::SerialPort& serport, platform::Terminal& terminal);

}  // namespace zel::console
