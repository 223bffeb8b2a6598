// The built program, run as a user runs it.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/version.h"
#include "support/matchers.h"
#include "support/program_folder.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the program at `program` with `args` (already shell-quoted), standard input from
// /dev/null, in a temporary folder of its own that is removed again: its output goes to files
// there, and so do the log files that a run writes in the system's temporary folder and the
// transcript in the user's data folder.
Outcome runProgram(const std::string& program, const std::string& args) {
  std::string dir = (std::filesystem::temp_directory_path() / "zelflash-run-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return {-1, "", ""};
  }
  const std::string out = dir + "/out", err = dir + "/err";
  const std::string command = "TMPDIR=" + dir + " XDG_DATA_HOME=" + dir + " HOME=" + dir + " " +
                              program + " " + args + " </dev/null >" + out + " 2>" + err;
  int raw = std::system(command.c_str());
  Outcome outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return outcome;
}

// Runs the built zelflash where it was built, without the files of a program's folder beside it.
Outcome runZelflash(const std::string& args) {
  return runProgram(ZELFLASH_PATH, args);
}

// A copy of the built zelflash in a folder with the files an update needs beside it (the program
// finds them beside its own executable).
struct InstalledZelflash {
  InstalledZelflash() { std::filesystem::copy_file(ZELFLASH_PATH, program()); }
  std::string program() const { return (folder.path() / "zelflash").string(); }
  Outcome operator()(const std::string& args) const { return runProgram(program(), args); }

  zel::test::ProgramFolder folder;
};

// -h, and /? and -? as on Windows: what the program does, its version, an example and every
// option, on standard error, status 2.
TEST(CommandLineTest, HelpListsEveryOptionAndEndsWithStatus2) {
  for (const char* asked : {"-h", "'/?'", "'-?'"}) {
    Outcome o = runZelflash(asked);
    EXPECT_EQ(o.status, 2) << asked;
    EXPECT_EQ(o.out, "") << asked;
    EXPECT_THAT(o.err, StartsWith("zelflash " + std::string(zel::kVersion) + " re-flashes a Zel "))
        << asked;
    EXPECT_THAT(o.err, HasSubstr("\nExample: zelflash -i ")) << asked;
    EXPECT_THAT(o.err, HasSubstr("\nUsage of zelflash:\n")) << asked;
    for (const char* name : {"-alsologtostderr", "-bl", "-board string", "-boardip string", "-i\n",
                             "-log_backtrace_at", "-log_dir", "-logtostderr", "-serverip string",
                             "-stderrthreshold", "-v value", "-version\n", "-vmodule"}) {
      EXPECT_THAT(o.err, HasSubstr(name)) << asked;
    }
  }
}

// --version and -version: the version alone on standard output, status 0, nothing else done
// (here not even the files are there).
TEST(CommandLineTest, VersionPrintsTheVersionAndEndsWithStatus0) {
  for (const char* asked : {"--version", "-version"}) {
    Outcome o = runZelflash(asked);
    EXPECT_EQ(o.status, 0) << asked;
    EXPECT_EQ(o.out, "zelflash " + std::string(zel::kVersion) + "\n") << asked;
    EXPECT_EQ(o.err, "") << asked;
  }
}

// Words that are no options start no update: the usage, status 2, before anything else.
TEST(CommandLineTest, ArgumentsThatAreNoOptionsEndWithStatus2) {
  for (const char* args : {"extra words", "-i extra", "-- -i"}) {
    Outcome o = runZelflash(args);
    EXPECT_EQ(o.status, 2) << args;
    EXPECT_EQ(o.out, "") << args;
    EXPECT_THAT(o.err, StartsWith("unexpected argument ")) << args;
    EXPECT_THAT(o.err, HasSubstr("\nUsage of zelflash:\n")) << args;
  }
}

// Values that would put a second command into the board's: a bad command line, before anything
// else (here not even the files are there).
TEST(CommandLineTest, ABadBoardNameOrAddressEndsWithStatus2AndNothingOnStandardOutput) {
  const struct {
    const char* args;
    const char* message;
  } cases[] = {
      {"-board 'Zel;reset'", "invalid value \"Zel;reset\" for flag -board: a board name is "},
      {"-board 'Zel Mini'", "invalid value \"Zel Mini\" for flag -board: a board name is "},
      {"-board ''", "invalid value \"\" for flag -board: a board name is "},
      {"-serverip '127.0.0.1;reset'",
       "invalid value \"127.0.0.1;reset\" for flag -serverip: an IPv4 address is "},
      {"-boardip board", "invalid value \"board\" for flag -boardip: an IPv4 address is "},
  };
  for (const auto& c : cases) {
    Outcome o = runZelflash(c.args);
    EXPECT_EQ(o.status, 2) << c.args;
    EXPECT_EQ(o.out, "") << c.args;
    EXPECT_THAT(o.err, StartsWith(c.message)) << c.args;
    EXPECT_THAT(o.err, HasSubstr("\nUsage of zelflash:\n")) << c.args;
  }
}

// The files beside the program are checked first: with no board (and no answer to the address
// question) a wrong file is still named, in a fatal stop, before the file server, the addresses
// and the port list.
TEST(CommandLineTest, AWrongFileBesideTheProgramIsNamedBeforeAnythingElse) {
  const struct {
    const char* name;
    std::function<void(const zel::test::ProgramFolder&)> spoil;
    std::string says;
  } cases[] = {
      {"a bootloader of 300,000 bytes",
       [](const zel::test::ProgramFolder& f) {
         std::ofstream(f.bootloaderImage(), std::ios::binary) << std::string(300000, 'b');
       },
       " is 300000 bytes, more than the bootloader's region of 262144 bytes (0x40000)"},
      {"no avrdude.conf",
       [](const zel::test::ProgramFolder& f) { std::filesystem::remove(f.configuration()); },
       "/avr/etc/avrdude.conf not found"},
  };
  for (const auto& c : cases) {
    InstalledZelflash zelflash;
    c.spoil(zelflash.folder);
    Outcome o = zelflash("");
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_EQ(o.out, "") << c.name;
    EXPECT_THAT(o.err, zel::test::FullyMatches("[0-9/]{10} [0-9:]{8} [^\n]+\n"
                                               "Transcript for support: [^\n]+\n"))
        << c.name;
    EXPECT_THAT(o.err, HasSubstr(c.says)) << c.name;
  }
}

TEST(CommandLineTest, AnUnknownOptionEndsWithStatus2BeforeAnythingElse) {
  Outcome o = runZelflash("-serverip 127.0.0.1 -boardip 127.0.0.24 -nosuch");
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, StartsWith("flag provided but not defined: -nosuch\nzelflash "));
  EXPECT_THAT(o.err, HasSubstr("\nUsage of zelflash:\n"));
}

// Port 69 held by "another program" (this test, where it may bind it; elsewhere the rights are
// missing for zelflash too): the fatal stop, status 1, and nothing else done.
TEST(CommandLineTest, ATftpPortThatCannotBeServedIsAFatalStop) {
  int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(69);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  (void)::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any);

  InstalledZelflash zelflash;
  Outcome o = zelflash("-serverip 127.0.0.1 -boardip 127.0.0.24");
  ::close(holder);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  // What to do fits the cause: the port held, or the rights missing.
  EXPECT_THAT(o.err,
              zel::test::FullyMatches(
                  "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Can't spawn tftp server: "
                  "(another program is using UDP port 69 \\(a TFTP server\\?\\): close it|no "
                  "rights to UDP port 69: run zelflash as root, or allow it low ports [^\n]*)\n"
                  "[^\n]+\n"
                  "Transcript for support: [^\n]+\n"));
}

}  // namespace
