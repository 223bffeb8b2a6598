// Text helpers of the engine: the %q quoting of log and verbose lines, and the expansion of a
// taken case's send text with the groups of its match.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zel::expect {

// `text` in double quotes with \" \\ \n \r \t, and \xhh for every other byte outside the printable
// ASCII range.
std::string quote(std::string_view text);
// "[" then each item quoted, separated by one space, then "]".
std::string quote(const std::vector<std::string>& items);

// The send text with \k replaced by group k of `match` (match[0] is the whole match) and \\k
// turned into a literal \k. For each k from 1 up, in turn: one left-to-right pass swaps \\k and
// \k, then every \\k becomes group k. Unchanged when `match` has no groups.
std::string expandSendText(std::string text, const std::vector<std::string>& match);

}  // namespace zel::expect
