// What serial ports on libserialport (serial_libserialport.cpp) take from Windows: libserialport
// opens a port by the name the listing shows ("COM7") and puts the device prefix in front
// itself, so COM10 and above open too; Windows' error codes and their texts; and the port's own
// overlapped handle under SerialHandle, with time-outs under which a read returns as soon as a
// byte is there.
#include "platform/internal/serial_libserialport.h"
#include "platform/win32/win32.h"

namespace zel::platform {

std::string portName(std::string_view name) {
  return displayPortName(name);
}

std::string lastFailureText() {
  // Not sp_last_error_message(): that is the system's message table, which may have no text
  // for the code (Wine) or give it in another language.
  return systemErrorText(static_cast<DWORD>(sp_last_error_code()));
}

Error openFailure(int code) {
  return serialOpenError(static_cast<DWORD>(code));
}

std::expected<std::unique_ptr<SerialLine>, Error> takeLine(sp_port* port, int baud) {
  // A COM port is opened without sharing, so other programs that try it now are told it is in
  // use.
  HANDLE h = nullptr;
  COMMTIMEOUTS timeouts = serialReadTimeouts();
  if (sp_get_port_handle(port, &h) != SP_OK || !applyMode(port, baud) ||
      !::SetCommTimeouts(h, &timeouts)) {
    return fail(std::string(kInvalidPortText));
  }
  return SerialHandle::make(h);
}

std::expected<std::size_t, Error> readFor(SerialLine& line, std::span<char> buffer,
                                          std::chrono::milliseconds timeout) {
  return line.readFor(buffer, timeout);
}

}  // namespace zel::platform
