// The built program, run as a user runs it.
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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
  // Tests run in parallel processes: each gets files of its own.
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string base = ::testing::TempDir() + "/zelflash." + test->name() + "." +
                     std::to_string(::getpid());
  std::string out = base + ".out", err = base + ".err";
  std::string command =
      std::string(ZELFLASH_PATH) + " " + args + " </dev/null >" + out + " 2>" + err;
  int raw = std::system(command.c_str());
  Outcome outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
  std::remove(out.c_str());
  std::remove(err.c_str());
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

}  // namespace
