/*
 * Plays a U-Boot console on a serial line, with its flash, RAM and network behind it. run() loads
 * the environment, counts down to autoboot and then reads lines at the prompt. A line goes through
 * runLine(), which splits and expands it, and runCommand(), which finds the command and calls its
 * method. Commands return a result code, and those that leave the bootloader set `leave_`, which
 * run() checks after each line. Waits go through the console line, so an interruption shows up as
 * a failed wait; callers then check line_.interrupted() and unwind without further output.
 */
#include "sim/uboot.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "sim/images.h"
#include "sim/tftp_client.h"

namespace zel::sim {

namespace {

using namespace std::chrono_literals;

// loadEnvironment() reads here and saveenv() writes here. saveenv() erases just the one sector
// this address falls in, so the address must start a sector and kEnvSize must not exceed one.
constexpr std::uint32_t kEnvAddress = 0x9f040000;
constexpr std::uint32_t kEnvSize = 0x10000;
constexpr std::uint32_t kDefaultLoadAddress = 0x80060000;
// readLine() accepts two characters fewer, 254.
constexpr std::size_t kConsoleBufferSize = 256;  // CONFIG_SYS_CBSIZE
// Used when the file's size is unknown: one hash for ten blocks, so a line covers 650 blocks.
constexpr int kHashesPerLine = 65;

// U-Boot's simple_strtoul(s, 16): an optional "0x", then hexadecimal digits up to the first
// other character. `strict` also asks that nothing else follows and that a digit came.
std::optional<std::uint64_t> hex(const std::string& s, bool strict = false) {
  std::size_t at = 0;
  if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    at = 2;
  }
  std::uint64_t v = 0;
  std::size_t digits = 0;
  for (; at < s.size() && std::isxdigit(static_cast<unsigned char>(s[at])); ++at, ++digits) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[at])));
    // After tolower, digits still sort below letters, so one comparison tells them apart: 'c'
    // gives 12. Beyond 16 digits the highest ones are shifted out.
    v = v * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  // Without `strict`, text with no digits gives 0 and the result always holds a value; with it,
  // "", "0x" and "12g" give nullopt.
  if (strict && (digits == 0 || at != s.size())) {
    return std::nullopt;
  }
  return v;
}

bool isIpv4(const std::string& s) {
  int parts = 0;
  std::size_t at = 0;
  // The bound includes s.size() so that a trailing dot is seen as an empty part: "1.2.3." is
  // refused. After a normal last part `at` is s.size() + 1 and the loop ends.
  while (at <= s.size()) {
    std::size_t end = s.find('.', at);
    if (end == std::string::npos) {
      end = s.size();
    }
    std::string part = s.substr(at, end - at);
    // The length limit comes before std::stoi, which therefore sees at most three digits.
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(part) > 255) {
      return false;
    }
    ++parts;
    at = end + 1;
  }
  return parts == 4;
}

// U-Boot's print_size: "6.6 MiB", "512 Bytes".
std::string sizeText(std::uint64_t size, const char* suffix) {
  static const char names[] = {'E', 'P', 'T', 'G', 'M', 'K'};
  // Starts at 60, the shift for 'E', and drops by 10 with each smaller unit, so `d` matches `c`
  // when the loop breaks.
  unsigned d = 10 * sizeof names;
  char c = 0;
  for (char name : names) {
    if (size >> d) {
      c = name;
      break;
    }
    d -= 10;
  }
  if (!c) {
    return fmt::format("{} Bytes{}", size, suffix);
  }
  std::uint64_t n = size >> d;
  std::uint64_t f = size & ((1ull << d) - 1);
  std::uint64_t m = 0;
  if (f) {
    // One decimal, rounded to the nearest. 6946816 bytes give d = 20, n = 6 and f = 655360, so m =
    // (6553600 + 524288) >> 20 = 6: "6.6 MiB".
    m = (10ull * f + (1ull << (d - 1))) >> d;
    // The rounding can reach a full unit: 2047 bytes give n = 1 and m = 10, which becomes "2 KiB".
    if (m >= 10) {
      m -= 10;
      n += 1;
    }
  }
  std::string out = fmt::format("{}", n);
  if (m) {
    out += fmt::format(".{}", m);
  }
  return out + fmt::format(" {}iB{}", c, suffix);
}

// One entry of the command table, used to resolve names, to print help and to decide whether an
// empty line may repeat the command.
struct CommandInfo {
  const char* name;
  bool repeatable;
  // The text up to the first newline is the command's line in help(); the whole of it follows
  // "Usage:" after wrong arguments.
  const char* usage;
};

// The order is the order help() prints. A new entry also needs its branch in runCommand(), and it
// can make a short form ambiguous: a second name starting with "tftp" would stop "tftp" from
// meaning tftpboot.
constexpr std::array kCommands = {
    CommandInfo{"boot", false, "boot    - boot default, i.e., run 'bootcmd'\n"},
    CommandInfo{"bootm", true, "bootm   - boot application image from memory\n"},
    CommandInfo{"cmp", true,
                "cmp     - memory compare\n\nUsage:\ncmp [.b, .w, .l] addr1 addr2 count\n"},
    CommandInfo{"cp", true,
                "cp      - memory copy\n\nUsage:\ncp [.b, .w, .l] source target count\n"},
    CommandInfo{"crc32", true,
                "crc32   - checksum calculation\n\nUsage:\ncrc32 address count [addr]\n    - "
                "compute CRC32 checksum [save at addr]\n"},
    CommandInfo{"erase", false,
                "erase   - erase FLASH memory\n\nUsage:\nerase start end\n    - erase FLASH from "
                "addr 'start' to addr 'end'\nerase start +len\n    - erase FLASH from addr "
                "'start' to the end of sect w/addr 'start'+'len'-1\n"},
    CommandInfo{"help", true, "help    - print online help\n"},
    CommandInfo{"ping", true,
                "ping    - send ICMP ECHO_REQUEST to network host\n\nUsage:\nping "
                "pingAddress\n"},
    CommandInfo{"printenv", true,
                "printenv- print environment variables\n\nUsage:\nprintenv\n    - print values "
                "of all environment variables\nprintenv name ...\n    - print value of "
                "environment variable 'name'\n"},
    CommandInfo{"reset", false, "reset   - Perform RESET of the CPU\n"},
    CommandInfo{"saveenv", false, "saveenv - save environment variables to persistent storage\n"},
    CommandInfo{"setenv", false,
                "setenv  - set environment variables\n\nUsage:\nsetenv name value ...\n    - "
                "set environment variable 'name' to 'value ...'\nsetenv name\n    - delete "
                "environment variable 'name'\n"},
    CommandInfo{"tftpboot", true,
                "tftpboot- boot image via network using TFTP protocol\n\nUsage:\ntftpboot "
                "[loadAddress] [[hostIPaddr:]bootfilename]\n"},
    CommandInfo{"version", true, "version - print monitor version\n"},
};

// The command a name stands for: itself, or the one command it is a prefix of.
const CommandInfo* findCommand(const std::string& name) {
  const CommandInfo* prefixOf = nullptr;
  int matches = 0;
  for (const auto& c : kCommands) {
    std::string_view full = c.name;
    // An exact name wins at once. Without this "boot" would also count as a prefix of "bootm" and
    // be ambiguous.
    if (full == name) {
      return &c;
    }
    if (full.substr(0, name.size()) == name) {
      prefixOf = &c;
      ++matches;
    }
  }
  // "tftp" finds tftpboot, while "boo" fits both boot and bootm and finds nothing.
  return matches == 1 ? prefixOf : nullptr;
}

}  // namespace

std::string UBoot::env(const std::string& name) const {
  // An unset variable reads as empty. The value is a copy, so a command line taken from a variable
  // stays intact while its commands change the environment.
  auto it = env_.find(name);
  return it == env_.end() ? std::string() : it->second;
}

void UBoot::loadEnvironment(bool quiet) {
  // The whole map is replaced, so changes made by setenv without a saveenv are gone after the next
  // run().
  auto saved = decodeEnvironment(memory_.read(kEnvAddress, kEnvSize));
  if (saved) {
    env_ = *saved;
    return;
  }
  if (!quiet) {
    line_.put("*** Warning - bad CRC, using default environment\n\n");
  }
  // The defaults are now in memory only; flash stays as it is until a saveenv.
  env_ = build_->defaultEnvironment;
}

UBoot::Outcome UBoot::run(const BootloaderBuild& build, bool atPrompt) {
  // Only a pointer is kept, and the other methods read through it, so the build must outlive the
  // run.
  build_ = &build;
  leave_.reset();
  // At the prompt there is no banner, no countdown and no bootcmd, and the environment is loaded
  // without the warning.
  if (atPrompt) {
    loadEnvironment(true);
  } else {
    line_.put("\n\n" + build.version + "\n");
    for (const auto& l : build.banner) {
      line_.put(l + "\n");
    }
    loadEnvironment(false);
    line_.put("In:    serial\nOut:   serial\nErr:   serial\nNet:   eth0\n");
    bool stopped = autobootStopped();
    // Checked before `stopped`: autobootStopped() also returns false when interrupted, and that
    // must not start bootcmd.
    if (line_.interrupted()) {
      return Outcome::interrupted;
    }
    if (!stopped) {
      runLine(env("bootcmd"));
      // If bootcmd fails or ends without leaving the bootloader, control drops to the prompt
      // below.
      if (leave_) {
        return *leave_;
      }
    }
  }

  std::string lastCommand;
  for (;;) {
    std::string typed;
    int length = readLine(typed);
    // Comes before the test of `length`, because readLine() returns -1 both for an interruption
    // and for a Ctrl-C.
    if (line_.interrupted()) {
      return Outcome::interrupted;
    }
    if (length < 0) {
      line_.put("<INTERRUPT>\n");
      // The simple parser keeps the last command (an empty line after the Ctrl-C repeats it);
      // the hush parser forgets it.
      if (!build_->simpleParser) {
        lastCommand.clear();
      }
      continue;
    }
    // An empty line leaves `lastCommand` alone, and so runs the previous command again.
    if (length > 0) {
      lastCommand = typed;
    }
    if (lastCommand.empty()) {
      continue;
    }
    // Counted only if there is a command left to repeat, since the check above has already passed.
    if (length == 0 && activity_) {
      ++activity_->repeats;
    }
    Ran ran = runLine(lastCommand);
    if (leave_) {
      return *leave_;
    }
    if (line_.interrupted()) {
      return Outcome::interrupted;
    }
    // As U-Boot's main loop: a failed or unrepeatable command is forgotten.
    if (ran.rc != 0 || !ran.repeatable) {
      lastCommand.clear();
    }
  }
}

bool UBoot::autobootStopped() {
  const auto& b = *build_;
  auto tick = scenario_.timing.countdownTick;
  if (b.form == AutobootForm::anyKey) {
    int delay = b.bootdelay;
    bool stopped = false;
    line_.put(fmt::format("Hit any key to stop autoboot: {:2d} ", delay));
    // With a delay of 0 this is the one chance to stop: a key already waiting counts. A negative
    // delay skips both this and the loop, and boots at once.
    if (delay >= 0 && line_.tryGet()) {
      stopped = true;
      delay = 0;
      line_.put("\b\b\b 0");
    }
    while (delay > 0 && !stopped) {
      --delay;
      auto deadline = ConsoleLine::Clock::now() + tick;
      // The wait for a tick ends early on a key, and the count then shows 0.
      if (line_.get(deadline)) {
        stopped = true;
        delay = 0;
      }
      if (line_.interrupted()) {
        return false;
      }
      // Three backspaces cover the two-column number and its space, so the count is rewritten in
      // place.
      line_.put(fmt::format("\b\b\b{:2d} ", delay));
    }
    line_.put("\n");
    return stopped;
  }

  if (b.form == AutobootForm::typeWord) {
    line_.put(fmt::format("Autobooting in {} seconds, type '{}' to enter u-boot console\n",
                          b.bootdelay, b.stopWord));
  } else if (b.form == AutobootForm::hiddenWord) {
    line_.put(fmt::format("autoboot in {} seconds\n", b.bootdelay));
  } else {
    line_.put(fmt::format("autoboot in {} seconds (stop with '{}')...\n", b.bootdelay, b.stopWord));
  }
  // Keyed: the last characters typed are compared with the stop word; others are dropped.
  auto deadline = ConsoleLine::Clock::now() + b.bootdelay * tick;
  std::string typed;
  while (auto c = line_.get(deadline)) {
    typed += *c;
    // The window is as long as the stop word, so wrong characters before it do no harm: with
    // "abc", typing "xabc" leaves "abc" and stops the boot.
    if (typed.size() > b.stopWord.size()) {
      typed.erase(0, typed.size() - b.stopWord.size());
    }
    if (typed == b.stopWord) {
      return true;
    }
  }
  return false;
}

// Returns the length of the line, 0 for an empty one, or -1 for a Ctrl-C or when the console has
// nothing more to give; run() tells those two apart.
int UBoot::readLine(std::string& out) {
  line_.put(build_->prompt + "> ");
  out.clear();
  for (;;) {
    auto got = line_.get();
    if (!got) {
      return -1;
    }
    char c = *got;
    switch (c) {
      // Either character ends the line. If both arrive, the second ends an empty line, which run()
      // takes as a request to repeat.
      case '\r':
      case '\n':
        line_.put("\n");
        return static_cast<int>(out.size());
      case '\0':
        continue;
      case 0x03:  // Ctrl-C
        // Drops what was typed, so that the caller sees no partial command.
        out.clear();
        return -1;
      case 0x08:
      case 0x7f:
        // At the start of the line nothing is erased, which protects the prompt.
        if (!out.empty()) {
          out.pop_back();
          line_.put("\b \b");
        }
        continue;
      default:
        // Characters past the 254th are not stored; the bell is their only echo.
        if (out.size() < kConsoleBufferSize - 2) {
          line_.put(std::string(1, c));
          out += c;
        } else {
          line_.put("\a");
        }
    }
  }
}

std::string UBoot::expand(const std::string& text) const {
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Single quotes stop expansion but stay in the text, because runLine() still needs them to
    // group words. Double quotes have no effect here.
    if (c == '\'') {
      quoted = !quoted;
      out += c;
      continue;
    }
    // A '$' inside single quotes or at the very end is an ordinary character.
    if (c != '$' || quoted || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    std::string name;
    char open = text[i + 1];
    if (open == '{' || open == '(') {
      char close = open == '{' ? '}' : ')';
      auto end = text.find(close, i + 2);
      // Without the closing bracket the '$' is kept and the rest is copied as it stands.
      if (end == std::string::npos) {
        out += c;
        continue;
      }
      name = text.substr(i + 2, end - i - 2);
      // Leaves `i` on the closing bracket; the loop's own step moves past it.
      i = end;
    } else {
      std::size_t end = i + 1;
      while (end < text.size() &&
             (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) {
        ++end;
      }
      name = text.substr(i + 1, end - i - 1);
      if (name.empty()) {
        out += c;
        continue;
      }
      // Leaves `i` on the last character of the name. For "$ipaddr:fw" the name is "ipaddr" and
      // copying goes on at ':'.
      i = end - 1;
    }
    // The value is inserted as it is: a '$' in it is not expanded again, and an unset name
    // vanishes.
    out += env(name);
  }
  return out;
}

UBoot::Ran UBoot::runLine(const std::string& text) {
  // Commands are separated by ';' outside quotes; each is expanded, then split into words.
  std::vector<std::string> commands(1);
  char quote = 0;
  // The quotes are kept in this pass; they are removed when the command is split into words.
  for (char c : text) {
    if (quote) {
      if (c == quote) {
        quote = 0;
      }
      commands.back() += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      commands.back() += c;
    } else if (c == ';') {
      commands.emplace_back();
    } else {
      commands.back() += c;
    }
  }
  // A line without commands counts as a success.
  Ran result{0, true};
  for (const auto& command : commands) {
    // Expanded just before it runs, so a command sees variables set earlier on the same line. As
    // the split is already done, a ';' inside a value does not start a new command.
    std::string expanded = expand(command);
    std::vector<std::string> argv;
    std::string word;
    bool inWord = false;
    // `quote` is shared with the pass above, where an unclosed quote may have left it set.
    quote = 0;
    for (char c : expanded) {
      if (quote) {
        if (c == quote) {
          quote = 0;
        } else {
          word += c;
        }
      } else if (c == '\'' || c == '"') {
        quote = c;
        // Marks a word even if nothing is between the quotes, so that '' becomes an empty
        // argument: setenv with a name and '' stores an empty value, while the name alone deletes
        // the variable.
        inWord = true;
      } else if (c == ' ' || c == '\t') {
        if (inWord) {
          argv.push_back(word);
        }
        word.clear();
        inWord = false;
      } else {
        word += c;
        inWord = true;
      }
    }
    if (inWord) {
      argv.push_back(word);
    }
    if (argv.empty()) {
      continue;
    }
    Ran ran = runCommand(argv);
    result.rc = ran.rc;
    // One unrepeatable command makes the whole line unrepeatable.
    result.repeatable = result.repeatable && ran.repeatable;
    // The first failure ends the line, so in "tftpboot fw.bin; erase ..." a failed download keeps
    // the erase from running.
    if (ran.rc != 0 || leave_ || line_.interrupted()) {
      break;
    }
  }
  return result;
}

UBoot::Ran UBoot::runCommand(const std::vector<std::string>& argv) {
  // The size suffix is cut off for the lookup ("cp.b" finds "cp"); copy() and cmp() read it again
  // from argv[0].
  std::string name = argv[0].substr(0, argv[0].find('.'));
  const CommandInfo* info = findCommand(name);
  // Checked after the lookup, so a command the build lacks is reported as unknown under its short
  // forms as well.
  if (info && std::string_view(info->name) == "crc32" && !build_->crc32Command) {
    info = nullptr;
  }
  if (info && std::string_view(info->name) == "cmp" && !build_->cmpCommand) {
    info = nullptr;
  }
  if (!info) {
    line_.put(fmt::format("Unknown command '{}' - try 'help'\n", argv[0]));
    return {1, false};
  }
  std::string_view n = info->name;
  Ran ran;
  if (n == "printenv") {
    ran = printenv(argv);
  } else if (n == "setenv") {
    ran = setenv(argv);
  } else if (n == "saveenv") {
    ran = saveenv();
  } else if (n == "ping") {
    ran = ping(argv);
  } else if (n == "tftpboot") {
    ran = tftp(argv);
  } else if (n == "erase") {
    ran = erase(argv);
  } else if (n == "cp") {
    ran = copy(argv);
  } else if (n == "crc32") {
    ran = crc32(argv);
  } else if (n == "cmp") {
    ran = cmp(argv);
  } else if (n == "bootm") {
    ran = bootm(argv);
  } else if (n == "boot") {
    // Runs bootcmd through the same path; its result code becomes that of boot.
    ran = runLine(env("bootcmd"));
  } else if (n == "reset") {
    line_.put("resetting ...\n");
    // Only records the decision; runLine() and run() see it and unwind.
    leave_ = Outcome::reset;
  } else if (n == "help") {
    ran = help();
  } else if (n == "version") {
    line_.put("\n" + build_->version + "\n");
  }
  // Command methods return -1 for wrong arguments. It becomes 1 here, so the callers above see an
  // ordinary failure.
  if (ran.rc == -1) {  // wrong arguments: the command's usage
    line_.put(fmt::format("Usage:\n{}", info->usage));
    ran.rc = 1;
  }
  // The table decides, whatever the command's own method left in the field.
  ran.repeatable = info->repeatable;
  return ran;
}

UBoot::Ran UBoot::help() {
  for (const auto& c : kCommands) {
    std::string_view usage = c.usage;
    line_.put(std::string(usage.substr(0, usage.find('\n') + 1)));
  }
  return {};
}

UBoot::Ran UBoot::printenv(const std::vector<std::string>& argv) {
  if (argv.size() == 1) {
    std::size_t used = 1;
    for (const auto& [name, value] : env_) {
      line_.put(name + "=" + value + "\n");
      used += name.size() + value.size() + 2;
    }
    line_.put(fmt::format("\nEnvironment size: {}/{} bytes\n", used, kEnvSize - 4));
    return {};
  }
  int rc = 0;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    auto it = env_.find(argv[i]);
    if (it == env_.end()) {
      line_.put(fmt::format("## Error: \"{}\" not defined\n", argv[i]));
      // The remaining names are still printed; the command then fails as a whole.
      rc = 1;
    } else {
      line_.put(it->first + "=" + it->second + "\n");
    }
  }
  return {rc};
}

UBoot::Ran UBoot::setenv(const std::vector<std::string>& argv) {
  if (argv.size() < 2) {
    return {-1};
  }
  if (argv.size() == 2) {
    // A name without a value deletes the variable; deleting one that does not exist is also a
    // success.
    env_.erase(argv[1]);
    return {};
  }
  std::string value = argv[2];
  for (std::size_t i = 3; i < argv.size(); ++i) {
    // Words are joined by single spaces, so wider gaps survive only inside quotes.
    value += " " + argv[i];
  }
  env_[argv[1]] = value;
  return {};
}

UBoot::Ran UBoot::saveenv() {
  const bool result = build_->saveenvResult;
  auto sector = encodeEnvironment(env_, kEnvSize);
  std::uint32_t index = (kEnvAddress - NorFlash::kBase) / NorFlash::kSectorSize;
  line_.put(result ? "Saving Environment to Flash... " : "Saving Environment to Flash...\n");
  line_.put("Un-Protected 1 sectors\nErasing Flash...\n");
  // If the wait is interrupted, the sector has not been touched yet and the old environment is
  // still there.
  if (!line_.sleep(scenario_.timing.eraseSector)) {
    return {1};
  }
  // Erased before programming because flash can only turn 1 bits into 0.
  memory_.eraseSectors(index, index);
  line_.put(". done\nErased 1 sectors\nWriting to Flash... ");
  if (build_->saveenvFails) {
    // The chip never reports the first buffer written: the sector stays erased.
    line_.put(
        fmt::format("Flash buffer write timeout at address {:x} data {:x}\n"
                    "Timeout writing to Flash\nProtected 1 sectors\n",
                    kEnvAddress, firstWord(kEnvAddress)));
    if (result) {
      line_.put("Failed (1)\n");
    }
    return {1};
  }
  memory_.programFlash(kEnvAddress, sector);
  line_.put("done\nProtected 1 sectors\n");
  if (result) {
    line_.put("OK\n");
  }
  return {};
}

bool UBoot::networkReady() {
  if (env("ipaddr").empty()) {
    line_.put("*** ERROR: `ipaddr' not set\n");
    return false;
  }
  if (env("serverip").empty()) {
    line_.put("*** ERROR: `serverip' not set\n");
    return false;
  }
  return true;
}

UBoot::Waited UBoot::networkWait(std::chrono::nanoseconds d) {
  const auto deadline = ConsoleLine::Clock::now() + d;
  // Other characters are taken and dropped without moving the deadline; the loop ends when get()
  // has nothing more, at the deadline or on an interruption.
  while (auto c = line_.get(deadline)) {
    if (*c == 0x03) {
      return Waited::ctrlC;
    }
  }
  return line_.interrupted() ? Waited::interrupted : Waited::elapsed;
}

bool UBoot::flashWorkAborted() {
  if (scenario_.flashIgnoresConsole) {
    return false;
  }
  // One character is taken at each look and lost if it is not a Ctrl-C. With flashIgnoresConsole
  // nothing is taken, and the input stays for the prompt.
  auto c = line_.tryGet();
  return c && *c == 0x03;
}

UBoot::Ran UBoot::ping(const std::vector<std::string>& argv) {
  if (argv.size() < 2 || !isIpv4(argv[1])) {
    return {-1};
  }
  const std::string& host = argv[1];
  // Only the board's own address is needed here, so networkReady(), which also asks for serverip,
  // is not used.
  if (env("ipaddr").empty()) {
    line_.put("*** ERROR: `ipaddr' not set\n");
    line_.put(fmt::format("ping failed; host {} is not alive\n", host));
    return {1};
  }
  line_.put("Using eth0 device\n");
  BusyWith busy(activity_, UbootActivity::Busy::ping);
  // When the scenario supplies the function it decides alone; the list pingAlive is then not
  // consulted.
  const bool alive = scenario_.pingAnswers
                         ? scenario_.pingAnswers(host)
                         : std::find(scenario_.pingAlive.begin(), scenario_.pingAlive.end(),
                                     host) != scenario_.pingAlive.end();
  // Three cases with different waits: the host replies, it answers ARP but not the ping, or
  // nothing answers at all.
  const bool arpAnswered =
      alive || std::find(scenario_.pingNoEcho.begin(), scenario_.pingNoEcho.end(), host) !=
                   scenario_.pingNoEcho.end();
  // The network loop reads the console all the while: a Ctrl-C ends it, anything else is lost.
  const Waited waited = networkWait(alive         ? scenario_.timing.pingReply
                                    : arpAnswered ? scenario_.timing.pingTimeout
                                                  : scenario_.timing.arpTimeout);
  // An interruption prints nothing, unlike a Ctrl-C.
  if (waited == Waited::interrupted) {
    return {1};
  }
  if (waited == Waited::ctrlC) {
    line_.put(fmt::format("\nAbort\nping failed; host {} is not alive\n", host));
    return {1};
  }
  if (!alive) {
    if (!arpAnswered) {
      // Without a netmask every host is taken as on the link: nobody answers the ARP request.
      line_.put("\nARP Retry count exceeded; starting again\n");
    }
    line_.put(fmt::format("ping failed; host {} is not alive\n", host));
    return {1};
  }
  line_.put(fmt::format("host {} is alive\n", host));
  return {};
}

UBoot::Ran UBoot::tftp(const std::vector<std::string>& argv) {
  std::uint32_t loadAddress = kDefaultLoadAddress;
  // Strict, so an unset or malformed loadaddr leaves the default in place.
  if (auto a = hex(env("loadaddr"), true)) {
    loadAddress = static_cast<std::uint32_t>(*a);
  }
  std::string filename = env("bootfile");
  if (argv.size() == 2) {
    // A single argument is an address if all of it is hexadecimal, otherwise a file name. A file
    // called "beef" is therefore taken as an address and bootfile is fetched.
    if (auto a = hex(argv[1], true)) {
      loadAddress = static_cast<std::uint32_t>(*a);
    } else {
      filename = argv[1];
    }
  } else if (argv.size() == 3) {
    loadAddress = static_cast<std::uint32_t>(hex(argv[1]).value_or(0));
    filename = argv[2];
  } else if (argv.size() > 3) {
    return {-1};
  }
  if (!networkReady()) {
    return {1};
  }

  line_.put(fmt::format("Using eth0 device\nTFTP from server {}; our IP address is {}\n",
                        env("serverip"), env("ipaddr")));
  line_.put(fmt::format("Filename '{}'.\nLoad address: 0x{:x}\nLoading: ", filename, loadAddress));

  const bool tsizeBuild = build_->tsize;
  std::optional<std::uint64_t> tsize;
  int hashes = 0;
  bool overflow = false;
  TftpRequest request;
  request.port = scenario_.tftpPort;
  request.localAddress = scenario_.tftpFrom;
  request.requestLost = scenario_.tftpRequestsLost;
  // The link is cut only for the named file, or for any file if none is named, and only while
  // fewer downloads than tftpLostDownloads have been cut.
  const bool cut = scenario_.tftpLostAfterBlock &&
                   (scenario_.tftpLostFile.empty() || filename == scenario_.tftpLostFile) &&
                   (!scenario_.tftpLostDownloads || cutDownloads_ < *scenario_.tftpLostDownloads);
  if (cut) {
    // Counted when the cut is arranged, even if the file turns out to end before that block.
    ++cutDownloads_;
  }
  request.deadAfterBlock = cut ? scenario_.tftpLostAfterBlock : std::nullopt;
  request.filename = filename;
  request.askTsize = tsizeBuild;
  request.retryInterval = scenario_.timing.tftpRetry;
  TftpEvents events;
  // These callbacks refer to local variables, which is sound because tftpDownload() calls them
  // only before it returns.
  events.acknowledged = [&](std::optional<std::uint64_t> size) { tsize = size; };
  events.data = [&](std::uint16_t block, std::uint64_t offset, std::span<const std::uint8_t> data) {
    // A slow link: the block's acknowledgement waits (an interrupted wait ends the transfer
    // through abort below).
    if (scenario_.timing.tftpBlock > std::chrono::nanoseconds{0}) {
      (void)line_.sleep(scenario_.timing.tftpBlock);
    }
    // The sum is made in 64 bits; in 32 bits a high load address could wrap round and look like
    // valid RAM.
    if (!Memory::inRam(std::uint64_t{loadAddress} + offset, data.size())) {
      // The callback cannot end the transfer itself; the flag is seen when the client next polls
      // abort.
      overflow = true;
      return;
    }
    memory_.writeRam(static_cast<std::uint32_t>(loadAddress + offset), data);
    if (tsize && *tsize > 0) {
      std::uint64_t pos = std::min<std::uint64_t>(offset + data.size(), *tsize);
      // Fifty hashes stand for the whole file: with a size of 14680, a first block of 1468 bytes
      // gives 1468 * 50 / 14680 = 5.
      while (static_cast<std::uint64_t>(hashes) < pos * 50 / *tsize) {
        line_.put("#");
        ++hashes;
      }
    } else if ((block - 1) % 10 == 0) {
      line_.put("#");
    } else if (block % (10 * kHashesPerLine) == 0) {
      line_.put("\n\t ");
    }
  };
  events.timedOut = [&] { line_.put("T "); };
  bool ctrlC = false;
  events.abort = [&] {
    if (overflow || line_.interrupted()) {
      return true;
    }
    // As U-Boot's ctrlc(): a waiting character is taken; only Ctrl-C stops the transfer.
    while (auto c = line_.tryGet()) {
      if (*c == 0x03) {
        ctrlC = true;
      }
    }
    return ctrlC;
  };
  auto started = std::chrono::steady_clock::now();
  TftpOutcome outcome;
  {
    BusyWith busy(activity_, UbootActivity::Busy::download);
    outcome = tftpDownload(request, events);
    (void)events.abort();  // what came since the last look is lost as well
  }

  using Kind = TftpOutcome::Kind;
  // A failure returns before filesize and fileaddr are set, so they keep the values of an earlier
  // download.
  switch (outcome.kind) {
    case Kind::done:
      break;
    case Kind::serverError:
      line_.put(
          fmt::format("\nTFTP error: '{}' ({})\nNot retrying...\n", outcome.text, outcome.code));
      return {1};
    case Kind::invalidBlockSize:
      line_.put(fmt::format("Invalid blk size(={})\n", outcome.code));
      return {1};
    case Kind::invalidTimeout:
      line_.put(fmt::format("Invalid timeout val(={} s)\n", outcome.code));
      return {1};
    case Kind::retriesExceeded:
      line_.put("\nRetry count exceeded; starting again\n");
      return {1};
    case Kind::aborted:
      if (overflow) {
        line_.put("\nTFTP error: trying to overwrite reserved memory...\n");
      } else if (ctrlC) {
        line_.put("\nAbort\n");
      }
      return {1};
    case Kind::socketError:
      line_.put(fmt::format("\nTFTP error: '{}' (0)\n", outcome.text));
      return {1};
  }

  if (tsizeBuild) {
    // Fills up the hashes that rounding or a short file left out.
    while (tsize && hashes < 49) {
      line_.put("#");
      ++hashes;
    }
    if (tsize) {
      line_.put("  " + sizeText(*tsize, ""));
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count();
    // Skipped under one millisecond, which would divide by zero. 1500000 bytes in 300 ms give 5000
    // * 1000, printed as "4.8 MiB/s".
    if (ms > 0) {
      line_.put("\n\t " + sizeText(outcome.bytes / static_cast<std::uint64_t>(ms) * 1000, "/s"));
    }
  }
  line_.put("\ndone\n");
  if (outcome.bytes > 0) {
    // The fault "a download that reports another size" changes only what is reported.
    std::int64_t reported = static_cast<std::int64_t>(outcome.bytes) + scenario_.downloadSizeError;
    line_.put(fmt::format("Bytes transferred = {} ({:x} hex)\n", reported, reported));
    // Stored in hexadecimal without "0x", the form that the number arguments of cp, crc32 and cmp
    // are read in: 1468 bytes give "5bc".
    env_["filesize"] = fmt::format("{:x}", reported);
    env_["fileaddr"] = fmt::format("{:x}", loadAddress);
  }
  return {};
}

UBoot::Ran UBoot::erase(const std::vector<std::string>& argv) {
  if (argv.size() != 3) {
    return {-1};
  }
  auto first = hex(argv[1], true);
  bool plus = !argv[2].empty() && argv[2][0] == '+';
  // The '+' is removed first because hex() stops at it.
  auto second = hex(plus ? argv[2].substr(1) : argv[2], true);
  if (!first || !second) {
    line_.put("Bad address format\n");
    return {1};
  }
  // `last` is the address of the last byte, inclusive: 9f050000 +20000 ends at 9f06ffff.
  std::uint64_t last = plus ? *first + *second - 1 : *second;
  if (plus && *second > 0) {
    // The "+len" form rounds its end out to the end of the sector it falls in.
    if (!Memory::inFlash(last, 1)) {
      line_.put(
          fmt::format("Error: end address (0x{:08x}) not in flash!\nBad address format\n", last));
      return {1};
    }
    // Sets the low bits, which needs a sector size that is a power of two. It comes before the
    // comparison below, so that "+1" still covers one whole sector.
    last |= NorFlash::kSectorSize - 1;
  }
  if (*second == 0 || last <= *first) {
    return {-1};
  }
  const bool firstIn = Memory::inFlash(*first, 1);
  // Each end is looked at by itself, so that an address in flash gets the message about its own
  // boundary and one outside gets the general message.
  const bool lastIn = Memory::inFlash(last, 1);
  if (firstIn && *first % NorFlash::kSectorSize != 0) {
    line_.put("Error: start address not on sector boundary\n");
    return {1};
  }
  if (lastIn && last % NorFlash::kSectorSize != NorFlash::kSectorSize - 1) {
    line_.put("Error: end address not on sector boundary\n");
    return {1};
  }
  if (!firstIn || !lastIn) {
    line_.put("Error: start and/or end address not on sector boundary\n");
    return {1};
  }
  // Sector numbers count from the start of flash, and both ends are included.
  auto s1 = static_cast<std::uint32_t>((*first - NorFlash::kBase) / NorFlash::kSectorSize);
  auto s2 = static_cast<std::uint32_t>((last - NorFlash::kBase) / NorFlash::kSectorSize);
  line_.put(fmt::format("\nErase Flash from 0x{:08x} to 0x{:08x} in Bank # 1 ", *first, last));
  int protectedCount = 0;
  for (std::uint32_t s = s1; s <= s2; ++s) {
    protectedCount += isProtected(s) ? 1 : 0;
  }
  if (protectedCount > 0) {
    line_.put(fmt::format("- Warning: {} protected sectors will not be erased!\n", protectedCount));
  } else {
    line_.put("\n");
  }
  // The counter moves on only for an erase that passed the checks above, so refused commands do
  // not shift which one the scenario ignores.
  const bool ignored = scenario_.eraseIgnored == erases_++;
  BusyWith busy(activity_, UbootActivity::Busy::erase);
  for (std::uint32_t s = s1; s <= s2; ++s) {
    // The driver looks at the console before each sector: a Ctrl-C ends the erase there.
    if (flashWorkAborted()) {
      line_.put("\n");
      return {1};
    }
    if (isProtected(s)) {
      continue;
    }
    // The wait comes before the erase, so an interruption leaves this sector whole and those
    // before it erased.
    if (!line_.sleep(scenario_.timing.eraseSector)) {
      return {1};
    }
    // An ignored erase takes its time and prints its dots like a real one; only the contents show
    // the difference.
    if (!ignored) {
      memory_.eraseSectors(s, s);
    }
    line_.put(".");
  }
  // The count is of the sectors in the range, the protected ones among them.
  line_.put(fmt::format(" done\nErased {} sectors\n", s2 - s1 + 1));
  return {};
}

bool UBoot::isProtected(std::uint32_t sector) const {
  const auto& list = build_->protectedSectors;
  // The build lists the sectors by start address, so the number is turned back into an address.
  return std::find(list.begin(), list.end(), NorFlash::kBase + sector * NorFlash::kSectorSize) !=
         list.end();
}

std::uint32_t UBoot::firstWord(std::uint32_t address) const {
  // The chip is big-endian.
  auto bytes = memory_.read(address & ~(NorFlash::kSectorSize - 1), 4);
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | bytes[3];
}

UBoot::Ran UBoot::copy(const std::vector<std::string>& argv) {
  if (argv.size() != 4) {
    return {-1};
  }
  // The unit is a 32-bit word without a suffix, so "cp a b 10" copies 0x10 * 4 = 64 bytes.
  std::uint64_t unit = 4;
  auto dot = argv[0].find('.');
  if (dot != std::string::npos) {
    std::string suffix = argv[0].substr(dot + 1);
    if (suffix == "b") {
      unit = 1;
    } else if (suffix == "w") {
      unit = 2;
    } else if (suffix == "l") {
      unit = 4;
    } else {
      return {-1};
    }
  }
  std::uint64_t source = hex(argv[1]).value_or(0);
  std::uint64_t target = hex(argv[2]).value_or(0);
  std::uint64_t count = hex(argv[3]).value_or(0);
  if (count == 0) {
    line_.put("Zero length ???\n");
    return {1};
  }
  std::uint64_t bytes = count * unit;
  if (Memory::inFlash(target, 1)) {
    line_.put("Copy to Flash... ");
    // The target's first byte is in flash; this checks that the whole range is.
    if (!Memory::inFlash(target, bytes) || bytes > 0xffffffffu) {
      line_.put("Outside available Flash\n");
      return {1};
    }
    // Without slowWrites every write is slow; with it, just that many of the first ones.
    const bool slow = !scenario_.slowWrites || flashWrites_ < *scenario_.slowWrites;
    const bool corrupt = scenario_.corruptWrite == flashWrites_;
    const bool timesOut = scenario_.writeTimeout == flashWrites_;
    // Counted before the protection check, so a write refused there still uses up its number,
    // while one outside flash does not.
    ++flashWrites_;
    const auto s1 = static_cast<std::uint32_t>((target - NorFlash::kBase) / NorFlash::kSectorSize);
    const auto s2 =
        static_cast<std::uint32_t>((target + bytes - 1 - NorFlash::kBase) / NorFlash::kSectorSize);
    // All the sectors are checked before anything is written, so a refused copy leaves flash
    // unchanged.
    for (std::uint32_t s = s1; s <= s2; ++s) {
      if (isProtected(s)) {
        line_.put("Can't write to protected Flash sectors\n");
        return {1};
      }
    }
    auto data = memory_.read(static_cast<std::uint32_t>(source), static_cast<std::uint32_t>(bytes));
    if (corrupt) {
      // Changes the local copy only; the source in RAM stays correct, and a later compare finds
      // the difference.
      data[data.size() / 2] ^= 0x10;  // a cell that does not take its bit
    }
    if (timesOut) {
      // Only the first half is programmed; the time-out is reported after the loop.
      data.resize(data.size() / 2);
    }
    // Programming takes its time, 64 KiB after 64 KiB: a reset meanwhile leaves what was written
    // so far. NOR programming only takes bits from 1 to 0: U-Boot stops at the first byte that
    // would need a 0 made 1 again, with what came before it written. After each 64 KiB the driver
    // looks at the console: a Ctrl-C ends the copy there, even after its last piece.
    auto old = memory_.read(static_cast<std::uint32_t>(target), static_cast<std::uint32_t>(bytes));
    BusyWith busy(activity_, UbootActivity::Busy::copy);
    const bool paced = slow && scenario_.timing.writeSector > std::chrono::nanoseconds{0};
    // The pieces are counted from the target address, so they line up with sectors only if the
    // target does.
    for (std::size_t at = 0; at < data.size(); at += NorFlash::kSectorSize) {
      const std::size_t end = std::min<std::size_t>(at + NorFlash::kSectorSize, data.size());
      if (paced && !line_.sleep(scenario_.timing.writeSector)) {
        return {1};
      }
      std::size_t writable = at;
      // Each bit set in the new byte must still be set in the old one. 0xff accepts anything and
      // 0x1f accepts 0x0f, but 0x0f does not accept 0x1f.
      while (writable < end && (old[writable] & data[writable]) == data[writable]) {
        ++writable;
      }
      memory_.programFlash(static_cast<std::uint32_t>(target + at),
                           std::span<const std::uint8_t>(data).subspan(at, writable - at));
      if (writable < end) {
        line_.put("Flash not Erased\n");
        return {1};
      }
      if (flashWorkAborted()) {
        line_.put("Flash Programming Aborted\n");
        return {1};
      }
    }
    if (timesOut) {
      // The first address not written; the message shows the start of its sector and the first
      // word there.
      auto at = static_cast<std::uint32_t>(target + data.size());
      line_.put(
          fmt::format("Flash buffer write timeout at address {:x} data {:x}\n"
                      "Timeout writing to Flash\n",
                      at & ~(NorFlash::kSectorSize - 1), firstWord(at)));
      return {1};
    }
    line_.put("done\n");
    return {};
  }
  if (Memory::inRam(target, bytes)) {
    // The source is read in full before the write, so overlapping ranges copy correctly.
    auto data = memory_.read(static_cast<std::uint32_t>(source), static_cast<std::uint32_t>(bytes));
    memory_.writeRam(static_cast<std::uint32_t>(target), data);
  }
  return {};
}

UBoot::Ran UBoot::crc32(const std::vector<std::string>& argv) {
  if (argv.size() < 3) {
    return {-1};
  }
  std::uint64_t address = hex(argv[1]).value_or(0);
  std::uint64_t length = hex(argv[2]).value_or(0);
  if (length == 0 || length > 0xffffffffu) {
    return {-1};
  }
  auto bytes =
      memory_.read(static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(length));
  // The end is inclusive: 80060000 with length 10 prints 80060000 ... 8006000f.
  const auto end = address + length - 1;
  if (build_->crc32OtherForm) {
    // The namespace is needed because the method of the same name hides the function.
    line_.put(
        fmt::format("CRC32 for {:08x} ... {:08x}: 0x{:08x}\n", address, end, sim::crc32(bytes)));
  } else {
    line_.put(
        fmt::format("CRC32 for {:08x} ... {:08x} ==> {:08x}\n", address, end, sim::crc32(bytes)));
  }
  return {};
}

// cmp.b as U-Boot's: the count in hexadecimal, the first difference, then how many bytes were
// the same up to it (all of them for a match).
UBoot::Ran UBoot::cmp(const std::vector<std::string>& argv) {
  if (argv.size() < 4 || argv[0] != "cmp.b") {
    return {-1};
  }
  const std::uint64_t first = hex(argv[1]).value_or(0);
  const std::uint64_t second = hex(argv[2]).value_or(0);
  const std::uint64_t count = hex(argv[3]).value_or(0);
  if (count > 0xffffffffu) {
    return {-1};
  }
  const auto a = memory_.read(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(count));
  const auto b =
      memory_.read(static_cast<std::uint32_t>(second), static_cast<std::uint32_t>(count));
  std::uint64_t same = 0;
  // The count is tested first, so the index stays inside both buffers; a count of 0 is a match.
  while (same < count && a[same] == b[same]) {
    ++same;
  }
  if (same < count) {
    line_.put(fmt::format("byte at 0x{:08x} (0x{:02x}) != byte at 0x{:08x} (0x{:02x})\n",
                          first + same, a[same], second + same, b[same]));
  }
  line_.put(fmt::format("Total of {} byte(s) were the same\n", same));
  // A difference is a failure, so the commands after the cmp on the same line do not run.
  return {same == count ? 0 : 1};
}

UBoot::Ran UBoot::bootm(const std::vector<std::string>& argv) {
  std::uint32_t address = kDefaultLoadAddress;
  if (argv.size() > 1) {
    address = static_cast<std::uint32_t>(hex(argv[1]).value_or(0));
  }
  line_.put(fmt::format("## Booting image at {:08x} ...\n", address));
  // Only the header at first: the size of the data is in it and must not be used before the header
  // has passed its checks.
  auto header = memory_.read(address, 64);
  ImageHeader h;
  auto check = checkImage(header, &h);
  // Other results are passed over here, because the data is not in these 64 bytes; the second
  // check covers it.
  if (check == ImageCheck::badMagic) {
    line_.put("   Bad Magic Number\n");
    return {1};
  }
  if (check == ImageCheck::badHeaderCrc) {
    line_.put("   Bad Header Checksum\n");
    return {1};
  }
  auto whole = memory_.read(address, 64 + h.dataSize);
  check = checkImage(whole, &h);
  line_.put(
      fmt::format("   Image Name:   {}\n   Image Type:   MIPS Linux Kernel Image (lzma "
                  "compressed)\n   Data Size:    {} Bytes = {}\n   Load Address: {:08x}\n"
                  "   Entry Point:  {:08x}\n   Verifying Checksum ... ",
                  h.name, h.dataSize, sizeText(h.dataSize, ""), h.loadAddress, h.entryPoint));
  // Tested after the image details are printed, so a damaged image still shows its name and
  // addresses.
  if (check != ImageCheck::ok) {
    line_.put("Bad Data CRC\n");
    return {1};
  }
  line_.put("OK\n   Uncompressing Kernel Image ... OK\nNo initrd\n");
  if (build_->handOver.empty()) {
    line_.put(
        fmt::format("## Transferring control to Linux (at address {:08x}) ...\n", h.entryPoint));
    line_.put("## Giving linux memsize in MB, 64\n\nStarting kernel ...\n\n");
  } else {
    line_.put(build_->handOver + "\n\n");
  }
  // Nothing is started here; run() returns this to its caller, which takes over from there.
  leave_ = Outcome::bootLinux;
  return {};
}

}  // namespace zel::sim
