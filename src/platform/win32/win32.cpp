/*
 * Closes owned handles, converts text between UTF-8 and UTF-16, and builds an Error from a system
 * code, whose UTF-16 message text goes through narrow() on the way.
 */
#include "platform/win32/win32.h"

#include <fmt/format.h>

namespace zel::platform {

void UniqueHandle::reset(HANDLE h) {
  // The old handle is closed before `h` is stored, so `h` must not be the handle already held.
  if (*this)
    ::CloseHandle(h_);
  h_ = h;
}

std::wstring widen(std::string_view text) {
  // MultiByteToWideChar fails on a length of zero, so empty text returns early.
  if (text.empty())
    return {};
  int size = static_cast<int>(text.size());
  // With no output buffer the call only measures. The explicit length keeps a terminator out of
  // the count: the two bytes of "é" give n = 1.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty())
    return {};
  int size = static_cast<int>(text.size());
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::string systemErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer),
      0, nullptr);
  std::wstring text(buffer != nullptr ? buffer : L"", n);
  if (buffer != nullptr)
    ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.pop_back();
  }
  if (text.empty())
    return fmt::format("Windows error {}", code);
  return narrow(text);
}

Error windowsError(std::string_view context, DWORD code) {
  return Error::plain(systemErrorText(code)).wrapped(context);
}

}  // namespace zel::platform
