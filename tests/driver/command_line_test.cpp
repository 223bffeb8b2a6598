// The built program, run as a user runs it.
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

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

// Runs zelflash with `args` (already shell-quoted), standard input from /dev/null.
Outcome runZelflash(const std::string& args) {
  std::string dir = ::testing::TempDir();
  std::string out = dir + "/zelflash.out", err = dir + "/zelflash.err";
  std::string command =
      std::string(ZELFLASH_PATH) + " " + args + " </dev/null >" + out + " 2>" + err;
  int raw = std::system(command.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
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

}  // namespace
