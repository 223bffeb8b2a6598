// Fuzz target: the command line. The input is the arguments, separated by zero bytes. Checks
// that parsing yields options or an error whose message has one of the parser's forms, that
// every number taken is written as one, that options read back the same from their plain
// spelling, and that what follows the end of the options is never looked at.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/options.h"

using namespace zel::driver;

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "options_fuzz: %s\n", what);
    std::abort();
  }
}

bool isDigits(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// The name an argument asks for, as the parser reads it; empty when the argument ends the
// options or is not one.
std::string_view flagName(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') {
    return {};
  }
  arg.remove_prefix(arg[1] == '-' ? 2 : 1);
  return arg.substr(0, arg.find('='));
}

bool isTextFlag(std::string_view name) {
  static constexpr std::string_view kTextFlags[] = {
      "board",           "boardip", "serverip", "log_dir", "log_backtrace_at",
      "stderrthreshold", "v",       "vmodule",
  };
  return std::ranges::find(kTextFlags, name) != std::end(kTextFlags);
}

// An option as the command line gives it, with the text of its value when it has one.
struct Given {
  std::string_view name;
  std::optional<std::string_view> value;
};

// The options in `args` up to the end of the options, as the parser is to read them.
std::vector<Given> given(const std::vector<std::string>& args) {
  std::vector<Given> out;
  for (std::size_t k = 0; k < args.size(); ++k) {
    std::string_view arg = args[k];
    std::string_view name = flagName(arg);
    if (name.empty()) {
      break;
    }
    std::optional<std::string_view> value;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
    } else if (isTextFlag(name) && k + 1 < args.size()) {
      value = args[++k];
    }
    out.push_back({name, value});
  }
  return out;
}

// A whole number as it is written: an optional sign, then digits.
bool isWholeNumber(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    s.remove_prefix(1);
  }
  return isDigits(s);
}

bool isSeverity(std::string_view s) {
  std::string upper(s);
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return upper == "INFO" || upper == "WARNING" || upper == "ERROR" || upper == "FATAL" ||
         isWholeNumber(s);
}

// `o` spelled out in full, one "-name=value" per option.
std::vector<std::string> spelled(const Options& o) {
  auto b = [](bool v) { return v ? std::string("true") : std::string("false"); };
  return {
      "-bl=" + b(o.replaceBootloader),
      "--i=" + b(o.interactive),
      "-board=" + o.board,
      "-serverip=" + o.serverIp,
      "-boardip=" + o.boardIp,
      "-log_dir=" + o.log.log_dir,
      "-logtostderr=" + b(o.log.logtostderr),
      "-alsologtostderr=" + b(o.log.alsologtostderr),
      "-v=" + std::to_string(o.log.v),
      "-stderrthreshold=" + std::to_string(o.log.stderrthreshold),
      "-vmodule=" + o.log.vmoduleText,
      "-log_backtrace_at=" + o.log.log_backtrace_at,
  };
}

// Every number the parser took is written as one.
void checkValues(const std::vector<std::string>& args) {
  for (const Given& g : given(args)) {
    if (g.name == "v") {
      check(isWholeNumber(*g.value), "-v took a value that is not a whole number");
    }
    if (g.name == "stderrthreshold") {
      check(isSeverity(*g.value), "-stderrthreshold took a value that is no severity");
    }
  }
}

void checkOptions(const Options& o) {
  check(o.log.stderrthreshold >= 0 && o.log.stderrthreshold <= 3, "threshold out of range");
  for (const auto& [pattern, level] : o.log.vmodule) {
    check(level >= 0, "negative vmodule level");
    check(pattern.find(',') == std::string::npos && pattern.find('=') == std::string::npos,
          "vmodule pattern holds a separator");
  }
  check(o.log.vmodule.empty() || !o.log.vmoduleText.empty(), "vmodule without its text");
  const std::string& at = o.log.log_backtrace_at;
  if (!at.empty()) {
    auto colon = at.rfind(':');
    check(colon != std::string::npos, "backtrace place without a colon");
    check(at.substr(0, colon).find('.') != std::string::npos, "backtrace file without a dot");
    check(isDigits(at.substr(colon + 1)), "backtrace line not a number");
  }
}

void checkError(const std::vector<std::string>& args, const UsageError& e) {
  if (e.message.empty()) {
    // Help is asked for by -h or -help, spelled with one or two dashes.
    bool asked = false;
    for (const Given& g : given(args)) {
      asked = asked || g.name == "h" || g.name == "help";
    }
    check(asked, "empty message without a request for help");
    return;
  }
  static constexpr std::string_view kForms[] = {
      "bad flag syntax: -",       "flag provided but not defined: -",
      "invalid boolean value \"", "flag needs an argument: -",
      "invalid value \"",
  };
  bool known = false;
  for (std::string_view form : kForms) {
    known = known || std::string_view(e.message).starts_with(form);
  }
  check(known, "message of an unknown form");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  std::vector<std::string> args;
  for (;;) {
    auto zero = input.find('\0');
    args.emplace_back(input.substr(0, zero));
    if (zero == std::string_view::npos) {
      break;
    }
    input.remove_prefix(zero + 1);
  }

  auto parsed = parseCommandLine(args);
  if (!parsed) {
    checkError(args, parsed.error());
    return 0;
  }
  checkOptions(*parsed);
  checkValues(args);

  // The plain spelling reads back as the same options.
  auto again = parseCommandLine(spelled(*parsed));
  check(again.has_value(), "plain spelling rejected");
  check(*again == *parsed, "plain spelling reads back differently");

  // Parsing stops at "--": whatever follows changes nothing.
  std::vector<std::string> longer = args;
  longer.push_back("--");
  longer.push_back("-no-such-flag");
  auto extended = parseCommandLine(longer);
  check(extended.has_value() && *extended == *parsed, "the rest after \"--\" was read");
  return 0;
}
