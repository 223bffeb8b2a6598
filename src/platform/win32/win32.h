// The Win32 side of the platform layer's shared pieces: an owner that closes its HANDLE, the
// conversions between our UTF-8 text and the system's UTF-16, and the one place where a
// GetLastError() code becomes an Error.
//
// Everything here is internal to platform/; no other module sees a HANDLE or a Win32 code.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <string>
#include <string_view>
#include <utility>

#include <windows.h>
#include <winsock2.h>

#include "base/error.h"

namespace zel::platform {

// Owns one HANDLE and closes it when destroyed or reset. Both null and INVALID_HANDLE_VALUE,
// which different calls return for "no handle", hold none.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  // Closes the handle held (if any) and takes `h` instead.
  void reset(HANDLE h = nullptr);

 private:
  HANDLE h_ = nullptr;
};

// UTF-8 to UTF-16; a malformed sequence becomes U+FFFD.
std::wstring widen(std::string_view text);
// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string narrow(std::wstring_view text);

// The text for the Win32 or Winsock code `code`, with its number: our words for the codes the
// platform layer meets ("access denied (Windows error 5)"), else the system's text without its
// final full stop, else "Windows error N". Defined in error_text_win32.cpp.
std::string systemErrorText(DWORD code);

// `context` and the text for `code`: "context: access denied (Windows error 5)".
Error windowsError(std::string_view context, DWORD code);

}  // namespace zel::platform
