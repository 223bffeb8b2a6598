#include "driver/options.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/version.h"
#include "driver/address_form.h"

namespace zel::driver {
namespace {

// One option: its name, how it reads a value into Options, and what the usage list shows.
struct Flag {
  std::string_view name;
  std::string_view kind;  // "" for a boolean, else the word shown after the name
  std::string_view help;
  std::string_view defaultText;  // shown when not empty
  // Stores `value`; false when the value is malformed. Booleans get "true" for a bare name.
  std::function<bool(Options&, std::string_view value)> set;
  // What a value must be, for the message when set() refuses one; empty for "parse error".
  std::string_view rule = {};
};

// Only these exact spellings count: "True" is accepted, "tRUE" and "yes" are not.
std::optional<bool> parseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::ranges::find(kTrue, s) != std::end(kTrue)) {
    return true;
  }
  if (std::ranges::find(kFalse, s) != std::end(kFalse)) {
    return false;
  }
  return std::nullopt;
}

// A whole number with an optional sign, as a 32-bit int.
std::optional<int> parseInt(std::string_view s) {
  // from_chars reads a minus sign only; after a plus sign it would take one too ("+-5").
  if (s.size() > 1 && s.front() == '+' && s[1] != '-') {
    s.remove_prefix(1);
  }
  int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars stops quietly at the first character that is no digit, so the end is compared to
  // reject "12x". A value beyond the int range, such as 2147483648, sets ec.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return value;
}

// Takes a name in any letter case or a number from 0 to 3. The index in kNames is the result, so
// "warning" and "1" both give 1; "4" gives nothing.
std::optional<int> parseSeverity(std::string_view s) {
  static constexpr std::string_view kNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};
  std::string upper(s);
  // The unsigned char parameter matters: toupper is undefined for negative character values.
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
  for (int i = 0; i < 4; ++i) {
    if (upper == kNames[i]) {
      return i;
    }
  }
  if (auto n = parseInt(s); n && *n >= 0 && *n <= 3) {
    return n;
  }
  return std::nullopt;
}

// "pattern=N,pattern=N": N a whole number of 0 or more; empty items are skipped.
std::optional<std::vector<std::pair<std::string, int>>> parseVmodule(std::string_view s) {
  std::vector<std::pair<std::string, int>> out;
  while (!s.empty()) {
    auto comma = s.find(',');
    // Without a comma the position is npos, and substr then takes all that is left.
    std::string_view item = s.substr(0, comma);
    s = comma == std::string_view::npos ? std::string_view{} : s.substr(comma + 1);
    if (item.empty()) {
      continue;
    }
    auto eq = item.find('=');
    // Exactly one "=" per item: "a=1=2" and "a" both reject the whole list.
    if (eq == std::string_view::npos || item.find('=', eq + 1) != std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view digits = item.substr(eq + 1);
    // parseInt would accept a sign, so the digits are checked first; after that it can fail only
    // on a number too large for an int.
    if (digits.empty() ||
        !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    auto level = parseInt(digits);
    if (!level) {
      return std::nullopt;
    }
    out.emplace_back(std::string(item.substr(0, eq)), *level);
  }
  return out;
}

// "file:N": the file name holds a dot and N is at least 1; empty switches it off.
bool validBacktraceAt(std::string_view s) {
  if (s.empty()) {
    return true;
  }
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  std::string_view file = s.substr(0, colon);
  std::string_view digits = s.substr(colon + 1);
  if (file.find('.') == std::string_view::npos) {
    return false;
  }
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  auto line = parseInt(digits);
  return line && *line >= 1;
}

auto boolFlag(bool Options::*member) {
  return [member](Options& o, std::string_view v) {
    auto b = parseBool(v);
    if (b) {
      o.*member = *b;
    }
    return b.has_value();
  };
}
auto logBoolFlag(bool LogOptions::*member) {
  return [member](Options& o, std::string_view v) {
    auto b = parseBool(v);
    if (b) {
      o.log.*member = *b;
    }
    return b.has_value();
  };
}
// The board name is sent to U-Boot ("setenv board NAME") and read back in a pattern: a blank, a
// ";" or a line break in it would start another command, and an empty one would delete the
// variable.
constexpr std::string_view kBoardNameRule =
    "a board name is 1 to 64 characters, each a letter, a digit, '-', '_' or '.'";
constexpr std::size_t kBoardNameMax = 64;

bool validBoardName(std::string_view s) {
  return !s.empty() && s.size() <= kBoardNameMax && std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

// An address option: empty (not given), or a dotted quad (driver/addresses.h).
auto addressFlag(std::string Options::*member) {
  return [member](Options& o, std::string_view v) {
    if (!v.empty() && addressProblem(v)) {
      return false;
    }
    o.*member = std::string(v);
    return true;
  };
}

// Every option, in alphabetical order of the names (the order of the usage list).
const std::vector<Flag>& flags() {
  static const std::vector<Flag> kFlags = {
      {"alsologtostderr", "", "log to standard error as well as files", "",
       logBoolFlag(&LogOptions::alsologtostderr)},
      {"bl", "", "Flash bootloader too (danger zone)", "", boolFlag(&Options::replaceBootloader)},
      {"board", "string", "Update to target board", "Zel",
       [](Options& o, std::string_view v) {
         if (!validBoardName(v)) {
           return false;
         }
         o.board = std::string(v);
         return true;
       },
       kBoardNameRule},
      {"boardip", "string", "<optional, only use if autodiscovery fails> Specify ZEL IP address",
       "", addressFlag(&Options::boardIp), kAddressRule},
      {"i", "", "Open a serial console after flash has completed", "",
       boolFlag(&Options::interactive)},
      {"log_backtrace_at", "value", "when logging hits line file:N, emit a stack trace", "",
       [](Options& o, std::string_view v) {
         if (!validBacktraceAt(v)) {
           return false;
         }
         o.log.log_backtrace_at = std::string(v);
         return true;
       }},
      {"log_dir", "string", "If non-empty, write log files in this directory", "",
       [](Options& o, std::string_view v) {
         o.log.log_dir = std::string(v);
         return true;
       }},
      {"logtostderr", "", "log to standard error instead of files", "",
       logBoolFlag(&LogOptions::logtostderr)},
      {"port", "string",
       "<optional, only with several boards plugged in> Update the board on this serial port: "
       "its name (COM7, /dev/ttyACM0) or its USB serial number",
       "",
       [](Options& o, std::string_view v) {
         if (v.empty()) {
           return false;
         }
         o.port = std::string(v);
         return true;
       },
       "a port name or a USB serial number, not empty"},
      {"serverip", "string",
       "<optional, only use if autodiscovery fails> Specify server IP address (this machine)", "",
       addressFlag(&Options::serverIp), kAddressRule},
      {"stderrthreshold", "value", "logs at or above this threshold go to stderr", "ERROR",
       [](Options& o, std::string_view v) {
         auto s = parseSeverity(v);
         if (s) {
           o.log.stderrthreshold = *s;
         }
         return s.has_value();
       }},
      {"v", "value", "log level for V logs", "",
       [](Options& o, std::string_view v) {
         auto n = parseInt(v);
         if (n) {
           o.log.v = *n;
         }
         return n.has_value();
       }},
      {"version", "", "Print zelflash's version and exit", "", boolFlag(&Options::version)},
      {"vmodule", "value", "comma-separated list of pattern=N settings for file-filtered logging",
       "",
       [](Options& o, std::string_view v) {
         auto list = parseVmodule(v);
         if (!list) {
           return false;
         }
         o.log.vmodule = std::move(*list);
         o.log.vmoduleText = std::string(v);
         return true;
       }},
  };
  return kFlags;
}

// Names must match in full; a shortened one such as "-boa" is not found.
const Flag* findFlag(std::string_view name) {
  for (const auto& f : flags()) {
    if (f.name == name) {
      return &f;
    }
  }
  return nullptr;
}

}  // namespace

std::expected<Options, UsageError> parseCommandLine(const std::vector<std::string>& arguments) {
  Options options;
  const auto positional = [](std::string_view arg) {
    return std::unexpected(UsageError{fmt::format(
        "unexpected argument \"{}\": zelflash takes options only, each starting with a dash",
        arg)});
  };
  for (std::size_t k = 0; k < arguments.size(); ++k) {
    std::string_view arg = arguments[k];
    // The request for help as Windows programs take it, on every system.
    if (arg == "/?" || arg == "-?" || arg == "--?") {
      return std::unexpected(UsageError{""});
    }
    if (arg.size() < 2 || arg[0] != '-') {
      return positional(arg);
    }
    std::string_view body = arg.substr(1);
    if (body[0] == '-') {
      body.remove_prefix(1);
      if (body.empty()) {
        // "--" ends the options; nothing may follow it.
        if (k + 1 < arguments.size()) {
          return positional(arguments[k + 1]);
        }
        break;
      }
    }
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return std::unexpected(UsageError{fmt::format("bad flag syntax: {}", arg)});
    }
    std::string_view name = body;
    std::optional<std::string_view> value;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const Flag* flag = findFlag(name);
    if (!flag) {
      if (name == "h" || name == "help") {
        return std::unexpected(UsageError{""});
      }
      return std::unexpected(UsageError{fmt::format("flag provided but not defined: -{}", name)});
    }
    if (flag->kind.empty()) {  // a boolean
      std::string_view v = value.value_or("true");
      if (!flag->set(options, v)) {
        return std::unexpected(
            UsageError{fmt::format("invalid boolean value \"{}\" for -{}: parse error", v, name)});
      }
      continue;
    }
    if (!value) {
      if (k + 1 >= arguments.size()) {
        return std::unexpected(UsageError{fmt::format("flag needs an argument: -{}", name)});
      }
      value = arguments[++k];
    }
    if (!flag->set(options, *value)) {
      return std::unexpected(UsageError{
          fmt::format("invalid value \"{}\" for flag -{}: {}", *value, name,
                      flag->rule.empty() ? std::string_view("parse error") : flag->rule)});
    }
  }
  return options;
}

std::string usage(const std::string& programName) {
  std::string out = fmt::format(
      "{0} {1} re-flashes a Zel board over USB: the relay sketch, the system image and, when "
      "needed or asked, the bootloader.\n"
      "Example: {0} -i   (update the board found on USB, then open a serial console on it)\n"
      "Usage of {0}:\n",
      programName, kVersion);
  for (const auto& f : flags()) {
    out += fmt::format("  -{}", f.name);
    if (!f.kind.empty()) {
      out += fmt::format(" {}", f.kind);
    }
    out += fmt::format("\n    \t{}", f.help);
    if (!f.defaultText.empty()) {
      out += f.kind == "string" ? fmt::format(" (default \"{}\")", f.defaultText)
                                : fmt::format(" (default {})", f.defaultText);
    }
    out += "\n";
  }
  return out;
}

}  // namespace zel::driver
