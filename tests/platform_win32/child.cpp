#include "child.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/paths.h"
#include "platform/win32/win32.h"

namespace zel::platform::test {
namespace {

void writeTo(DWORD which, std::string_view bytes) {
  HANDLE h = ::GetStdHandle(which);
  while (!bytes.empty()) {
    DWORD done = 0;
    if (!::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr))
      return;
    bytes.remove_prefix(done);
  }
}

}  // namespace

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
      std::wstring arg = __wargv != nullptr ? __wargv[i] : widen(__argv[i]);
      if (i >= 3)
        writeTo(STD_OUTPUT_HANDLE, narrow(arg) + "\n");  // after "--child args"
    }
    return 0;
  }
  if (mode == L"exit" && args.size() == 2)
    return std::stoi(args[1]);
  if (mode == L"stdin") {
    char byte;
    DWORD n = 0;
    BOOL ok = ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &n, nullptr);
    writeTo(STD_OUTPUT_HANDLE, ok && n == 0 ? "eof" : "not eof");
    return 0;
  }
  if (mode == L"flood" && args.size() == 2) {
    std::string block(1024, 'x');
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
  if (mode == L"exec-dir") {
    writeTo(STD_OUTPUT_HANDLE,
            narrow(executableDir().wstring()) + "\n" + std::to_string(::GetACP()) + "\n");
    return 0;
  }
  writeTo(STD_ERROR_HANDLE, "unknown child mode\n");
  return 99;
}

}  // namespace zel::platform::test
