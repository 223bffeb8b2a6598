// Processes run for real: the test program itself, in one of its child modes, stands for the
// programmer tool.
#include "platform/win32/process_win32.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/jthread.h"
#include "child.h"
#include "helpers.h"
#include "platform/process.h"
#include "platform/win32/win32.h"

namespace zel::platform {
namespace {

TEST(QuoteArgument, FollowsTheRulesWindowsProgramsSplitBy) {
  static const struct {
    std::wstring arg;
    std::wstring quoted;
  } cases[] = {
      {L"-patmega32u4", L"-patmega32u4"},
      {L"", L"\"\""},
      {L"a b", L"\"a b\""},
      {L"tab\there", L"\"tab\there\""},
      {L"say \"hi\"", LR"("say \"hi\"")"},
      {L"\"", LR"("\"")"},
      {LR"(C:\Program Files\zel\)", LR"("C:\Program Files\zel\\")"},
      {LR"(back\slash)", LR"(back\slash)"},
      {LR"(a\"b)", LR"("a\\\"b")"},
      {LR"(a\\"b c)", LR"("a\\\\\"b c")"},
      {LR"(-Uflash:w:C:\z\ZelSerialTerminal.kst.hex:i)",
       LR"(-Uflash:w:C:\z\ZelSerialTerminal.kst.hex:i)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoteArgument(c.arg), c.quoted) << narrow(c.arg);
  }
}

TEST(CommandLine, PutsTheProgramInQuotesAndJoinsWithBlanks) {
  EXPECT_EQ(commandLine(LR"(C:\z z\avr\bin\avrdude)", {L"-v", L"a b"}),
            LR"("C:\z z\avr\bin\avrdude" -v "a b")");
}

// `ended` is assigned only after a successful start, so look at `started` first.
struct Outcome {
  Result started;
  Result ended;
  std::string out;
  std::string err;
};

// Runs `program` with `args`, draining both pipes on threads of their own while it runs.
Outcome run(const std::filesystem::path& program, const std::vector<std::string>& args) {
  auto command = makeProcesses()->command(program, args);
  // Pipes have to be asked for before start(); afterwards stdoutPipe() fails, as
  // CallsOutOfOrderFail shows.
  auto out = command->stdoutPipe();
  auto err = command->stderrPipe();
  EXPECT_TRUE(out && err);
  Outcome r;
  r.started = command->start();
  if (!r.started) {
    return r;
  }
  {
    // Both streams are drained at once: a child blocked on a full pipe never ends, and wait()
    // would hang with it. The inner block joins both threads before `r` is returned, so its texts
    // are complete.
    zel::JThread outCopy([&] { r.out = test::readAll(**out); });
    zel::JThread errCopy([&] { r.err = test::readAll(**err); });
    r.ended = command->wait();
  }
  return r;
}

// main() looks for "--child" only as the first argument after the program's name. Without it
// there, the started copy would run the whole test suite instead of a child mode.
std::vector<std::string> child(std::vector<std::string> args) {
  args.insert(args.begin(), "--child");
  return args;
}

TEST(Process, TheChildGetsEachArgumentAsGiven) {
  std::vector<std::string> args = {"plain",
                                   "two words",
                                   "",
                                   "quote\"inside",
                                   "\"quoted\"",
                                   R"(C:\dir with blank\)",
                                   R"(back\\slashes\)",
                                   "tab\tand\nnewline",
                                   "Zähler ü €"};
  auto all = child({"args"});
  all.insert(all.end(), args.begin(), args.end());
  auto r = run(test::selfPath(), all);
  ASSERT_TRUE(r.started) << r.started.error().text();
  EXPECT_TRUE(r.ended);
  // The child writes each argument and a newline. One argument contains a newline itself, so the
  // whole text is compared rather than split into lines.
  std::string expected;
  for (const auto& arg : args) {
    expected += arg + "\n";
  }
  EXPECT_EQ(r.out, expected);
}

TEST(Process, FindsTheProgramWithItsExeExtensionInAPathWithBlanks) {
  test::TempDir dir(L"with blanks");
  auto program = dir.path() / L"avr dude.exe";
  std::filesystem::copy_file(test::selfPath(), program);
  // The copy looks for the C++ runtime in its own directory, so the DLLs go along with it. One
  // that does not lie beside the original is passed over.
  for (const char* dll : {"libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll"}) {
    auto from = test::selfPath().parent_path() / dll;
    if (std::filesystem::exists(from)) {
      std::filesystem::copy_file(from, dir.path() / dll);
    }
  }
  // The file on disk is "avr dude.exe"; the name given here lacks the extension.
  auto r = run(dir.path() / L"avr dude", child({"args", "-v"}));
  ASSERT_TRUE(r.started) << r.started.error().text();
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.out, "-v\n");
}

TEST(Process, ExitStatusOtherThanZeroFails) {
  // Status 0 is tried as well, since a wait() that failed for every child would otherwise pass.
  auto ok = run(test::selfPath(), child({"exit", "0"}));
  EXPECT_TRUE(ok.ended);
  auto r = run(test::selfPath(), child({"exit", "3"}));
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.ended);
  EXPECT_EQ(r.ended.error().text(), "exit status 3");
}

// The directory exists and is empty, so only the program itself is missing. Just the start of the
// text is compared: the path and a colon, with the reason left open.
TEST(Process, AMissingProgramDoesNotStartAndNamesItsPath) {
  test::TempDir dir(L"missing");
  auto missing = dir.path() / L"avrdude";
  auto r = run(missing, {"-v"});
  ASSERT_FALSE(r.started);
  EXPECT_TRUE(r.started.error().text().starts_with(narrow(missing.wstring()) + ": "))
      << r.started.error().text();
}

// A read from the null device ends at once, while a child that had inherited the console's input
// could wait for typing.
TEST(Process, StandardInputIsTheNullDevice) {
  auto r = run(test::selfPath(), child({"stdin"}));
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.out, "eof");
}

TEST(Process, MuchOutputOnBothStreamsDoesNotStall) {
  auto r = run(test::selfPath(), child({"flood", "2048"}));  // 2 MiB each, past any pipe buffer
  ASSERT_TRUE(r.started);
  EXPECT_TRUE(r.ended);
  // The mode's number counts KiB: 2048 * 1024 = 2,097,152 bytes on each stream, and the exact
  // sizes show that nothing is lost when the child ends.
  EXPECT_EQ(r.out.size(), 2048u * 1024);
  EXPECT_EQ(r.err.size(), 2048u * 1024);
}

// If the streams went to pipes that nobody reads, 256 KiB would fill them and wait() would not
// return.
TEST(Process, OutputWithoutAPipeGoesNowhere) {
  auto command = makeProcesses()->command(test::selfPath(), child({"flood", "256"}));
  ASSERT_TRUE(command->start());
  EXPECT_TRUE(command->wait());
}

TEST(Process, DestroyingAStartedCommandEndsTheChild) {
  auto command = makeProcesses()->command(test::selfPath(), child({"sleep"}));
  auto out = command->stdoutPipe();
  ASSERT_TRUE(out);
  ASSERT_TRUE(command->start());
  std::string pid;  // the child's first line
  char c;
  // Read byte by byte up to the newline: reading to the end would block for as long as the
  // sleeping child holds the pipe open.
  while ((**out).read(std::span(&c, 1)) && c != '\n') {
    pid.push_back(c);
  }
  // Opened while the child still runs: the handle keeps the process object, and with it the id,
  // from going away, so the wait below is surely about this child.
  UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, std::stoul(pid)));
  ASSERT_TRUE(process);
  command.reset();
  // A wait of 0 ms only looks. TerminateProcess returns before the process is gone, so this passes
  // reliably only if the destructor also waits for the end.
  EXPECT_EQ(::WaitForSingleObject(process.get(), 0), WAIT_OBJECT_0);
}

TEST(Process, WaitForGivesTheStatusWithinTheLimit) {
  auto command = makeProcesses()->command(test::selfPath(), child({"exit", "3"}));
  ASSERT_TRUE(command->start());
  // The limit only bounds a hang; the call returns as soon as the child ends.
  Result ended = command->waitFor(std::chrono::seconds(60));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "exit status 3");
  EXPECT_FALSE(command->wait());  // already waited for
}

TEST(Process, WaitForKillsTheChildAtTheLimit) {
  auto command = makeProcesses()->command(test::selfPath(), child({"sleep"}));
  auto out = command->stdoutPipe();
  ASSERT_TRUE(out);
  ASSERT_TRUE(command->start());
  std::string pid;  // the child's first line
  char c;
  while ((**out).read(std::span(&c, 1)) && c != '\n') {
    pid.push_back(c);
  }
  UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, std::stoul(pid)));
  ASSERT_TRUE(process);
  Result ended = command->waitFor(std::chrono::milliseconds(200));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "did not end within 200 ms, killed");
  // Again only a look: the child must be gone by the time waitFor() returns, not merely told to
  // end.
  EXPECT_EQ(::WaitForSingleObject(process.get(), 0), WAIT_OBJECT_0);
  // A child killed at the limit counts as waited for, so there is no status left to fetch.
  EXPECT_FALSE(command->wait());
  // The pipe ends with the child.
  EXPECT_FALSE((**out).read(std::span(&c, 1)));
}

// The order is pipes, one start(), one wait(). A call out of turn fails without spoiling the
// command: start() still works after the early wait(), and the child can still be waited for after
// the second start() and the late stdoutPipe().
TEST(Process, CallsOutOfOrderFail) {
  auto command = makeProcesses()->command(test::selfPath(), child({"exit", "0"}));
  EXPECT_FALSE(command->wait());
  ASSERT_TRUE(command->start());
  EXPECT_FALSE(command->start());
  EXPECT_FALSE(command->stdoutPipe());
  EXPECT_TRUE(command->wait());
  EXPECT_FALSE(command->wait());
}

}  // namespace
}  // namespace zel::platform
