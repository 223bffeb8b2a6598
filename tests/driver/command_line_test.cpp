// The built program, run as a user runs it.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/matchers.h"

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

// Runs zelflash with `args` (already shell-quoted), standard input from /dev/null, in a
// temporary folder of its own that is removed again: its output goes to files there, and so do
// the log files that a run writes in the system's temporary folder.
Outcome runZelflash(const std::string& args) {
  std::string dir = (std::filesystem::temp_directory_path() / "zelflash-run-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return {-1, "", ""};
  }
  const std::string out = dir + "/out", err = dir + "/err";
  const std::string command = "TMPDIR=" + dir + " " + std::string(ZELFLASH_PATH) + " " + args +
                              " </dev/null >" + out + " 2>" + err;
  int raw = std::system(command.c_str());
  Outcome outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return outcome;
}

TEST(CommandLineTest, HelpListsEveryOptionAndEndsWithStatus2) {
  Outcome o = runZelflash("-h");
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, StartsWith("Usage of zelflash:\n"));
  for (const char* name : {"-alsologtostderr", "-bl", "-board string", "-boardip string", "-i\n",
                           "-log_backtrace_at", "-log_dir", "-logtostderr", "-serverip string",
                           "-stderrthreshold", "-v value", "-vmodule"}) {
    EXPECT_THAT(o.err, HasSubstr(name));
  }
}

TEST(CommandLineTest, AnUnknownOptionEndsWithStatus2BeforeAnythingElse) {
  Outcome o = runZelflash("-serverip 127.0.0.1 -boardip 127.0.0.24 -nosuch");
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, StartsWith("flag provided but not defined: -nosuch\nUsage of zelflash:\n"));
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

  Outcome o = runZelflash("-serverip 127.0.0.1 -boardip 127.0.0.24");
  ::close(holder);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err,
              zel::test::FullyMatches("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Can't "
                                      "spawn tftp server, make sure you are running as "
                                      "administrator\n[^\n]+\n"));
}

}  // namespace
