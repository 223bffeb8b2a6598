// The command line: the program's options (the five of an update, -port and -version) and the
// seven of the logging facility, parsed with the rules every user of such tools knows:
//
//  - an option is written with one or two dashes (-bl and --bl are the same);
//  - a text option takes its value after "=" in the same argument or as the next argument;
//  - a boolean option is switched on by its bare name, or takes "=true" / "=false";
//  - "--" alone ends the options.
//
// An argument that is no option (and anything after "--"), an unknown option, a missing or
// malformed value, or a request for help (-h, -help, and on every system /? and -?) yields an
// error message; the caller prints it with the usage list and ends the run with status 2. The
// values that go into the board's commands are checked here: -board is a name of letters, digits,
// '-', '_' and '.' (1 to 64), and -serverip and -boardip are dotted quads (driver/addresses.h) or
// empty.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace zel::driver {

// The logging facility's settings, as its options give them.
struct LogOptions {
  std::string log_dir;
  bool logtostderr = false;
  bool alsologtostderr = false;
  int v = 0;
  int stderrthreshold = 2;                           // ERROR
  std::vector<std::pair<std::string, int>> vmodule;  // pattern, level
  std::string vmoduleText;
  std::string log_backtrace_at;  // "file.cpp:N" or empty

  friend bool operator==(const LogOptions&, const LogOptions&) = default;
};

struct Options {
  bool replaceBootloader = false;  // -bl
  bool interactive = false;        // -i
  std::string board = "Zel";       // -board, a board name
  std::string serverIp;            // -serverip, a dotted quad or empty
  std::string boardIp;             // -boardip, a dotted quad or empty
  std::string port;                // -port: the board's port name or USB serial number, or empty
  bool version = false;            // -version: print the version, nothing else
  LogOptions log;

  friend bool operator==(const Options&, const Options&) = default;
};

// A command line that cannot be used: the message that names the problem ("flag provided but
// not defined: -x", "invalid value \"Zel;reset\" for flag -board: a board name is ..."), empty
// for a request for help.
struct UsageError {
  std::string message;
};

// Parses `arguments` (without the program's name).
[[nodiscard]] std::expected<Options, UsageError> parseCommandLine(
    const std::vector<std::string>& arguments);

// The usage: a line that says what the program does (with its version), an example line, then
// the list of every option with its kind, help text and non-empty default, in alphabetical order
// of the names.
std::string usage(const std::string& programName);

}  // namespace zel::driver
