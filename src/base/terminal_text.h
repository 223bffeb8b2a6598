// Text from outside the program (a TFTP client's file name, the board's console output, U-Boot's
// error lines) as it may be shown on the user's terminal: no byte of it may drive the terminal.
// An escape sequence from the board could set the terminal's clipboard (OSC 52) or its title, and
// a file name with a right-to-left override could pass for another.
//
// Written out as "\xhh": the C0 controls, DEL, and the bytes 0x80 to 0x9f that are not part of a
// UTF-8 character (a terminal that takes bytes as Latin-1 reads them as C1 controls). Written out
// as "\uhhhh": the C1 controls U+0080 to U+009F and the bidirectional overrides and isolates
// (U+202A to U+202E, U+2066 to U+2069). Every other character stays, format characters ("%s",
// "{}") too.
//
// The interactive console is not shown through this: it is the board's own terminal and passes
// every byte. A pure function; any thread.
#pragma once

#include <string>
#include <string_view>

namespace zel {

// How the text is laid out on the terminal.
enum class Shown {
  oneLine,  // a name or a field: a tab, a line feed and a carriage return are written out too
  lines,    // the board's lines: tabs and line feeds stay, and a carriage return before a line
            // feed ends the line with it (the pair becomes a line feed); any other is written out
};

[[nodiscard]] std::string shownOnTerminal(std::string_view text, Shown as = Shown::oneLine);

}  // namespace zel
