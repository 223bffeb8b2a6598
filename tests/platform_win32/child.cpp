/*
 * Picks a job by the first argument, runs it and returns its exit status. Reports go straight to
 * the standard handles, past the C runtime's buffers, so a parent at the other end of a pipe can
 * read a line while the child still sleeps. The sleeper starts this same program again as its own
 * child and passes that child's process id up, which lets a test watch the grandchild. Status 90
 * means that this start failed, and 99 that no mode fitted the arguments.
 */
#include "child.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/interrupt.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "platform/win32/terminal_win32.h"
#include "platform/win32/win32.h"

namespace zel::platform::test {
namespace {

// WriteFile may take fewer bytes than it was given, so the rest is offered again. A failure, such
// as a pipe whose reader has gone, ends the writing silently.
void writeTo(DWORD which, std::string_view bytes) {
  HANDLE h = ::GetStdHandle(which);
  while (!bytes.empty()) {
    DWORD done = 0;
    if (!::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr)) {
      return;
    }
    bytes.remove_prefix(done);
  }
}

}  // namespace

// The buffer holds the longest path Windows allows, so the name is not cut. A failed call returns
// 0 and leaves an empty path.
std::filesystem::path selfPath() {
  std::wstring buffer(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(n);
  return buffer;
}

int runChild(const std::vector<std::wstring>& args) {
  std::wstring mode = args.empty() ? L"" : args[0];
  if (mode == L"args") {
    // The C runtime's own split of the command line, as a program built with it sees it.
    for (int i = 1; i < __argc; ++i) {
      // __wargv is null in a program that starts at a narrow main.
      std::wstring arg = __wargv != nullptr ? __wargv[i] : widen(__argv[i]);
      if (i >= 3) {
        writeTo(STD_OUTPUT_HANDLE, narrow(arg) + "\n");  // after "--child args"
      }
    }
    return 0;
  }
  if (mode == L"exit" && args.size() == 2) {
    return std::stoi(args[1]);
  }
  if (mode == L"stdin") {
    char byte;
    DWORD n = 0;
    // Only a successful read of zero bytes counts as the end, as the NUL device gives it; a failed
    // read is "not eof".
    BOOL ok = ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &n, nullptr);
    writeTo(STD_OUTPUT_HANDLE, ok && n == 0 ? "eof" : "not eof");
    return 0;
  }
  if (mode == L"flood" && args.size() == 2) {
    std::string block(1024, 'x');
    // Taking turns fills both pipes, so a parent that drains one to its end before the other
    // leaves this child blocked.
    for (int i = 0; i < std::stoi(args[1]); ++i) {
      writeTo(STD_OUTPUT_HANDLE, block);
      writeTo(STD_ERROR_HANDLE, block);
    }
    return 0;
  }
  if (mode == L"sleep") {
    writeTo(STD_OUTPUT_HANDLE, std::to_string(::GetCurrentProcessId()) + "\n");
    std::this_thread::sleep_for(std::chrono::minutes(1));
    return 0;
  }
  if (mode == L"sleeper") {
    const bool interruptible = args.size() == 2 && args[1] == L"interruptible";
    if (interruptible) {
      // A new process group, which the test needs to send the event to us alone, starts with
      // Ctrl-C ignored; a program started from a shell has it on.
      ::SetConsoleCtrlHandler(nullptr, FALSE);
      handleInterruptions();
    }
    auto sleeper = makeProcesses()->command(selfPath(), {"--child", "sleep"});
    // Asked for before the start, so that the child begins with its output on the pipe.
    auto out = sleeper->stdoutPipe();
    if (!out || !sleeper->start()) {
      return 90;
    }
    std::string pid;
    char c;
    while ((**out).read(std::span(&c, 1)) && c != '\n') {
      pid.push_back(c);
    }
    writeTo(STD_OUTPUT_HANDLE, pid + "\n");
    // Kept to the end, so that the raw mode stays on.
    UniqueHandle in;
    // Locals are destroyed in reverse order: the raw mode goes first, while the terminal and the
    // handles it was made with still exist.
    UniqueHandle console;
    std::unique_ptr<Terminal> terminal;
    std::unique_ptr<RawMode> raw;
    if (interruptible) {
      in.reset(::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, 0, nullptr));
      console.reset(::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr));
      terminal = makeTerminal(in.get(), console.get(), console.get());
      if (auto entered = terminal->enterRawMode()) {
        raw = std::move(*entered);
      }
      writeTo(STD_OUTPUT_HANDLE, raw ? "raw\n" : "no raw\n");
    }
    std::this_thread::sleep_for(std::chrono::minutes(1));
    return 0;
  }
  if (mode == L"exec-dir") {
    writeTo(STD_OUTPUT_HANDLE,
            narrow(executableDir().wstring()) + "\n" + std::to_string(::GetACP()) + "\n");
    return 0;
  }
  writeTo(STD_ERROR_HANDLE, "unknown child mode\n");
  return 99;
}

}  // namespace zel::platform::test
