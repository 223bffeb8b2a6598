#include "platform/win32/serial_handle_win32.h"

#include <algorithm>

namespace zel::platform {
namespace {

// Codes of a failed read or write that mean the device has gone (a USB serial port unplugged
// shows as several of them, depending on the driver), or, for a pipe, that the peer has.
bool deviceGone(DWORD code) {
  switch (code) {
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_OPERATION_ABORTED:
    case ERROR_BROKEN_PIPE:
    case ERROR_PIPE_NOT_CONNECTED:
    case ERROR_NO_DATA:
    case ERROR_NETNAME_DELETED:
      return true;
    default:
      return false;
  }
}

Error lineError(std::string_view op, DWORD code) {
  if (deviceGone(code)) {
    return Error::plain(std::string(kPortGoneText));
  }
  return windowsError(op, code);
}

// A fresh manual-reset event for one overlapped operation.
std::expected<UniqueHandle, Error> newEvent() {
  UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) {
    return fail(windowsError("serial port", ::GetLastError()));
  }
  return event;
}

}  // namespace

COMMTIMEOUTS serialReadTimeouts() {
  // The documented special case: with both of the first two at MAXDWORD and the constant below
  // MAXDWORD, a read returns at once with the bytes there, or as soon as one byte arrives.
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = MAXDWORD;
  t.ReadTotalTimeoutMultiplier = MAXDWORD;
  t.ReadTotalTimeoutConstant = MAXDWORD - 1;
  t.WriteTotalTimeoutMultiplier = 0;
  t.WriteTotalTimeoutConstant = 0;
  return t;
}

std::string displayPortName(std::string_view name) {
  constexpr std::string_view kDevicePrefix = R"(\\.\)";
  if (name.starts_with(kDevicePrefix)) {
    name.remove_prefix(kDevicePrefix.size());
  }
  return std::string(name);
}

Error serialOpenError(DWORD code) {
  switch (code) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return Error::plain("Serial port busy");
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DEV_NOT_EXIST:
      return Error::plain("Serial port not found");
    case ERROR_INVALID_FUNCTION:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_HANDLE:
      return Error::plain("Invalid serial port");
    default:
      return Error::plain(systemErrorText(code));
  }
}

std::expected<std::unique_ptr<SerialHandle>, Error> SerialHandle::make(HANDLE h) {
  auto closing = newEvent();
  if (!closing) {
    return fail(closing.error());
  }
  return std::unique_ptr<SerialHandle>(new SerialHandle(h, std::move(*closing)));
}

std::expected<DWORD, Error> SerialHandle::finish(OVERLAPPED& ov, DWORD wait) {
  HANDLE events[2] = {ov.hEvent, closing_.get()};
  DWORD w = ::WaitForMultipleObjects(2, events, FALSE, wait);
  bool closing = w == WAIT_OBJECT_0 + 1;
  if (w != WAIT_OBJECT_0) {
    // Closed or out of time: cancel our own operation only (libserialport may have one of its
    // own pending on the handle) and wait until the cancellation has settled it.
    ::CancelIoEx(h_, &ov);
  }
  DWORD n = 0;
  if (::GetOverlappedResult(h_, &ov, &n, TRUE)) {
    // It completed after all, perhaps just as it was being cancelled: keep what it moved.
    if (closing && n == 0) {
      return fail(std::string(kPortClosedText));
    }
    return n;
  }
  DWORD code = ::GetLastError();
  if (closing) {
    return fail(std::string(kPortClosedText));
  }
  if (code == ERROR_OPERATION_ABORTED && w == WAIT_TIMEOUT) {
    return 0;
  }
  if (w == WAIT_FAILED) {
    return fail(windowsError("wait", code));
  }
  return fail(lineError("serial port", code));
}

std::expected<std::size_t, Error> SerialHandle::readOnce(std::span<char> buffer, DWORD wait) {
  auto event = newEvent();
  if (!event) {
    return fail(event.error());
  }
  OVERLAPPED ov{};
  ov.hEvent = event->get();
  DWORD size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1 << 20));
  if (!::ReadFile(h_, buffer.data(), size, nullptr, &ov)) {
    DWORD code = ::GetLastError();
    if (code != ERROR_IO_PENDING) {
      return fail(lineError("read", code));
    }
  }
  auto n = finish(ov, wait);
  if (!n) {
    return fail(n.error());
  }
  return *n;
}

std::expected<std::size_t, Error> SerialHandle::read(std::span<char> buffer) {
  const internal::CloseGate::Entry entry(gate_);
  if (!entry.entered()) {
    return fail(std::string(kPortClosedText));
  }
  // A COM port's read ends with no byte only after its very long time-out: read again.
  while (!buffer.empty()) {
    auto n = readOnce(buffer, INFINITE);
    if (!n || *n > 0) {
      return n;
    }
  }
  return 0;
}

std::expected<std::size_t, Error> SerialHandle::readFor(std::span<char> buffer,
                                                        std::chrono::milliseconds timeout) {
  const internal::CloseGate::Entry entry(gate_);
  if (!entry.entered()) {
    return fail(std::string(kPortClosedText));
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!buffer.empty()) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    DWORD wait = static_cast<DWORD>(std::clamp<std::int64_t>(left.count(), 0, MAXDWORD - 1));
    auto n = readOnce(buffer, wait);
    if (!n || *n > 0 || wait == 0) {
      return n;
    }
  }
  return 0;
}

Result SerialHandle::write(std::string_view bytes) {
  const internal::CloseGate::Entry entry(gate_);
  if (!entry.entered()) {
    return fail(std::string(kPortClosedText));
  }
  auto event = newEvent();
  if (!event) {
    return fail(event.error());
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    OVERLAPPED ov{};
    ov.hEvent = event->get();
    ::ResetEvent(ov.hEvent);
    DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
    if (!::WriteFile(h_, bytes.data() + done, size, nullptr, &ov)) {
      DWORD code = ::GetLastError();
      if (code != ERROR_IO_PENDING) {
        return fail(lineError("write", code));
      }
    }
    auto n = finish(ov, INFINITE);
    if (!n) {
      return fail(n.error());
    }
    if (*n == 0) {
      return fail(std::string(kPortGoneText));
    }
    done += *n;
  }
  return {};
}

bool SerialHandle::close() {
  if (!gate_.shut()) {
    return false;
  }
  ::SetEvent(closing_.get());
  gate_.waitIdle();
  return true;
}

}  // namespace zel::platform
