// What serial ports on libserialport (serial_libserialport.cpp) take from POSIX: names as they
// are, errno codes, and the port's descriptor under SerialFd, closed on exec and held
// exclusively.
#include <cerrno>

#include <fcntl.h>
#include <sys/ioctl.h>

#include "platform/internal/serial_libserialport.h"
#include "platform/posix/fd.h"

namespace zel::platform {

std::string portName(std::string_view name) {
  return std::string(name);
}

std::string lastFailureText() {
  // libserialport's own text, strerror()'s.
  char* message = sp_last_error_message();
  std::string text = message != nullptr ? message : "";
  sp_free_error_message(message);
  return text;
}

Error openFailure(int code) {
  switch (code) {
    case EBUSY:
    case EACCES:
    case EPERM:
      return Error::plain(std::string(kPortBusyText));
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return Error::plain(std::string(kPortNotFoundText));
    case ENOTTY:
    case EINVAL:
      return Error::plain(std::string(kInvalidPortText));
    default:
      return Error::plain(errnoText(code));
  }
}

std::expected<std::unique_ptr<SerialLine>, Error> takeLine(sp_port* port, int baud) {
  int fd = -1;
  sp_get_port_handle(port, &fd);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // so that avrdude, started later, does not inherit it
  // Other programs that open the port now get EBUSY, which they show as a busy port.
  ::ioctl(fd, TIOCEXCL);
  if (!applyMode(port, baud)) {
    return fail(std::string(kInvalidPortText));
  }
  return SerialFd::make(fd);
}

std::expected<std::size_t, Error> readFor(SerialLine& line, std::span<char> buffer,
                                          std::chrono::milliseconds timeout) {
  return line.read(buffer, timeout);
}

}  // namespace zel::platform
