// How a Windows command line carries an argument list: the one string that CreateProcessW
// hands to the new program, which splits it again by the C runtime's rules
// (CommandLineToArgvW's).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zel::platform {

// `arg` as one element of a command line: unchanged when it has no blank, tab, line break or
// double quote and is not empty; else in double quotes, with each quote and the backslashes
// before a quote or before the closing quote doubled-and-escaped so they come out as written.
std::wstring quoteArgument(std::wstring_view arg);

// The command line for `program` and `args`. The program's name follows a simpler rule (it ends
// at the next quote, with no escapes), so it is only put in quotes.
std::wstring commandLine(std::wstring_view program, const std::vector<std::wstring>& args);

}  // namespace zel::platform
