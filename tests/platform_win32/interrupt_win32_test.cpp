// Interruptions on Windows, with real processes: the test program in its child mode "sleeper"
// stands for zelflash, and the sleeper it starts through Processes for avrdude.
#include "platform/win32/interrupt_win32.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "child.h"
#include "platform/internal/interruption.h"
#include "platform/process.h"
#include "platform/win32/process_win32.h"
#include "platform/win32/win32.h"

namespace zel::platform {
namespace {

// Generous (Wine on a busy machine starts programs slowly), yet below the sleeper's minute.
constexpr DWORD kLimitMs = 30'000;

std::string lineFrom(Reader& reader) {
  std::string line;
  char c;
  while (reader.read(std::span(&c, 1)) && c != '\n') {
    line.push_back(c);
  }
  return line;
}

UniqueHandle openProcess(const std::string& pid) {
  return UniqueHandle(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                    static_cast<DWORD>(std::stoul(pid))));
}

TEST(ChildJob, TheChildrenOfAProgramEndWithItHoweverItEnds) {
  // The program is ended outright, as by the Task Manager: no handler of its own runs.
  auto program = makeProcesses()->command(test::selfPath(), {"--child", "sleeper"});
  auto out = program->stdoutPipe();
  ASSERT_TRUE(out);
  ASSERT_TRUE(program->start());
  const std::string pid = lineFrom(**out);
  ASSERT_FALSE(pid.empty());
  UniqueHandle sleeper = openProcess(pid);
  ASSERT_TRUE(sleeper);
  EXPECT_EQ(::WaitForSingleObject(sleeper.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  program.reset();  // TerminateProcess
  EXPECT_EQ(::WaitForSingleObject(sleeper.get(), kLimitMs), WAIT_OBJECT_0);
}

// The job's handle stays ours: a child that inherited it would keep the job open, and so
// itself alive, once we are gone.
TEST(ChildJob, ItsHandleIsNotInherited) {
  HANDLE job = interruption::childJob();
  ASSERT_NE(job, nullptr);
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(job, &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
}

// The program in a process group of its own, with its output on pipes, sharing our console.
struct Program {
  UniqueHandle process;
  DWORD id = 0;
  UniqueHandle out;
  UniqueHandle err;
};

Program startInterruptible() {
  Program p;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE outRead, outWrite, errRead, errWrite;
  EXPECT_TRUE(::CreatePipe(&outRead, &outWrite, &sa, 0));
  EXPECT_TRUE(::CreatePipe(&errRead, &errWrite, &sa, 0));
  UniqueHandle outW(outWrite), errW(errWrite);
  p.out.reset(outRead);
  p.err.reset(errRead);
  ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = outWrite;
  si.hStdError = errWrite;
  std::wstring line =
      commandLine(test::selfPath().wstring(), {L"--child", L"sleeper", L"interruptible"});
  PROCESS_INFORMATION pi{};
  EXPECT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                               CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi))
      << ::GetLastError();
  ::CloseHandle(pi.hThread);
  p.process.reset(pi.hProcess);
  p.id = pi.dwProcessId;
  return p;
}

std::string readLine(HANDLE h) {
  std::string line;
  char c;
  DWORD n = 0;
  while (::ReadFile(h, &c, 1, &n, nullptr) && n == 1 && c != '\n') {
    line.push_back(c);
  }
  return line;
}

std::string readAllOf(HANDLE h) {
  std::string all;
  char buffer[256];
  DWORD n = 0;
  while (::ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    all.append(buffer, n);
  }
  return all;
}

// The console's input mode, or none without a console.
std::optional<DWORD> consoleInputMode() {
  UniqueHandle in(::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr));
  DWORD mode = 0;
  if (!in || !::GetConsoleMode(in.get(), &mode)) {
    return std::nullopt;
  }
  return mode;
}

// Needs a console to send the event through: under Wine the check on this machine runs it on a
// pseudo-terminal (see CMakeLists.txt), as the console terminal's tests.
TEST(ConsoleInterruption, EndsTheChildrenRestoresTheConsoleAndEndsAsCtrlCDoes) {
  const std::optional<DWORD> before = consoleInputMode();
  if (!before) {
    if (std::getenv("ZEL_REQUIRE_CONSOLE") != nullptr) {
      FAIL() << "no console with input";
    }
    GTEST_SKIP() << "no console with input here";
  }
  Program program = startInterruptible();
  ASSERT_TRUE(program.process);
  const std::string pid = readLine(program.out.get());
  ASSERT_FALSE(pid.empty());
  UniqueHandle sleeper = openProcess(pid);
  ASSERT_TRUE(sleeper);
  ASSERT_EQ(readLine(program.out.get()), "raw");
  ASSERT_NE(consoleInputMode(), before);

  // Windows sends Ctrl-Break to one process group (Ctrl-C only to a whole console); Wine sends
  // Ctrl-C to one group and has no Ctrl-Break.
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, program.id) ||
              ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, program.id))
      << ::GetLastError();
  const DWORD waited = ::WaitForSingleObject(program.process.get(), kLimitMs);
  if (waited != WAIT_OBJECT_0) {
    ::TerminateProcess(program.process.get(), 1);
  }
  ASSERT_EQ(waited, WAIT_OBJECT_0);

  DWORD code = 0;
  ASSERT_TRUE(::GetExitCodeProcess(program.process.get(), &code));
  EXPECT_EQ(code, kControlCExitCode);
  // Ended by the time the program has.
  EXPECT_EQ(::WaitForSingleObject(sleeper.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(consoleInputMode(), before);
  EXPECT_EQ(readAllOf(program.err.get()), "Interrupted\n");  // standard error is no console
}

}  // namespace
}  // namespace zel::platform
