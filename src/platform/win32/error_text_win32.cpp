// The texts of Windows' error codes: our own words for the codes that serial ports, pipes,
// processes and UDP sockets return, the system's text for the rest.
//
// Our words win over the system's text for the codes we know. The program's other output is
// English, and the system's texts are in the language of the installation ("Zugriff verweigert"
// in the middle of an English line), missing altogether on some systems (Wine has none for many
// Winsock codes, so a port taken by another program read as "Windows error 10048", and through
// asio as "asio.system error"), and full sentences that read badly after "bind: ". Every text
// keeps the code's number, which is what a user can search for.
#include <fmt/format.h>

#include "platform/error_text.h"
#include "platform/win32/win32.h"

namespace zel::platform {
namespace {

// Our words for `code`; empty for a code we have none for. A switch, so that a code listed twice
// does not compile.
std::string_view knownWords(DWORD code) {
  switch (code) {
    // Files, pipes and processes.
    case ERROR_FILE_NOT_FOUND:
      return "file not found";
    case ERROR_PATH_NOT_FOUND:
      return "path not found";
    case ERROR_TOO_MANY_OPEN_FILES:
      return "too many open files";
    case ERROR_ACCESS_DENIED:
      return "access denied";
    case ERROR_INVALID_HANDLE:
      return "invalid handle";
    case ERROR_SHARING_VIOLATION:
      return "in use by another program";
    case ERROR_INVALID_PARAMETER:
      return "invalid parameter";
    case ERROR_BROKEN_PIPE:
      return "broken pipe";
    case ERROR_INVALID_NAME:
      return "invalid name";
    case ERROR_BAD_PATHNAME:
      return "invalid path";
    case ERROR_BAD_EXE_FORMAT:
      return "not a Windows program";
    case ERROR_NO_DATA:
      return "pipe is being closed";
    case ERROR_PIPE_NOT_CONNECTED:
      return "pipe not connected";
    case ERROR_OPERATION_ABORTED:
      return "operation aborted";
    case ERROR_TIMEOUT:
      return "timed out";
    // Devices: what a serial port opened, read or written returns, and what a USB serial
    // port's driver returns once the device has been unplugged.
    case ERROR_INVALID_FUNCTION:
      return "not supported by the device";
    case ERROR_BAD_COMMAND:
      return "command not recognised by the device";
    case ERROR_GEN_FAILURE:
      return "device not functioning";
    case ERROR_NOT_SUPPORTED:
      return "not supported";
    case ERROR_DEV_NOT_EXIST:
      return "device does not exist";
    case ERROR_SEM_TIMEOUT:
      return "device timed out";
    case ERROR_BUSY:
      return "device busy";
    case ERROR_IO_DEVICE:
      return "input/output error";
    case ERROR_DEVICE_NOT_CONNECTED:
      return "device not connected";
    case ERROR_DEVICE_REMOVED:
      return "device removed";
    // UDP sockets, and the completion codes that stand for socket errors.
    case ERROR_CONNECTION_REFUSED:
    case WSAECONNREFUSED:
      return "connection refused";
    case ERROR_PORT_UNREACHABLE:
      return "port unreachable";
    case WSAEACCES:
      return "permission denied";
    case WSAEINVAL:
      return "invalid argument";
    case WSAEMFILE:
      return "too many open sockets";
    case WSAENOTSOCK:
      return "not a socket";
    case WSAEMSGSIZE:
      return "message too long";
    case WSAENOPROTOOPT:
      return "socket option not supported";
    case WSAEPROTONOSUPPORT:
      return "protocol not supported";
    case WSAEOPNOTSUPP:
      return "operation not supported";
    case WSAEAFNOSUPPORT:
      return "address family not supported";
    case WSAEADDRINUSE:
      return "address already in use";
    case WSAEADDRNOTAVAIL:
      return "address not available";
    case WSAENETDOWN:
      return "network is down";
    case WSAENETUNREACH:
      return "network unreachable";
    case WSAECONNRESET:
      return "connection reset by peer";
    case WSAENOBUFS:
      return "no buffer space available";
    case WSAETIMEDOUT:
      return "timed out";
    case WSAEHOSTUNREACH:
      return "host unreachable";
    case WSAHOST_NOT_FOUND:
      return "host not found";
    default:
      return {};
  }
}

// The system's text for `code` in UTF-8, without its line break and final full stop; empty when
// it has none.
std::string messageTableText(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer),
      0, nullptr);
  std::wstring text(buffer != nullptr ? buffer : L"", n);
  if (buffer != nullptr) {
    ::LocalFree(buffer);
  }
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  return narrow(text);
}

}  // namespace

std::string systemErrorText(DWORD code) {
  std::string words(knownWords(code));
  if (words.empty()) {
    words = messageTableText(code);
  }
  if (words.empty()) {
    return fmt::format("Windows error {}", code);
  }
  return fmt::format("{} (Windows error {})", words, code);
}

Error windowsError(std::string_view context, DWORD code) {
  return Error::plain(systemErrorText(code)).wrapped(context);
}

std::string errorCodeText(const std::error_code& ec) {
  // asio's system category is its own, not std::system_category(), and only its name says
  // which it is; platform/ does not include asio.
  const std::error_category& category = ec.category();
  if (category == std::system_category() || std::string_view(category.name()) == "asio.system") {
    return systemErrorText(static_cast<DWORD>(ec.value()));
  }
  return ec.message();
}

}  // namespace zel::platform
