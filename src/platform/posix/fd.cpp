#include "platform/posix/fd.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace zel::platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

std::expected<Pipe, Error> makePipe() {
  int fds[2];
#ifdef __APPLE__
  // No pipe2 here: another thread's fork between the two calls could inherit the ends, which
  // the program never does while it makes pipes.
  if (::pipe(fds) != 0) {
    return fail(errnoError("pipe", errno));
  }
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return fail(errnoError("pipe", errno));
  }
#endif
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::string errnoText(int err) {
  return std::generic_category().message(err);
}

Error errnoError(std::string_view context, int err) {
  return Error::plain(errnoText(err)).wrapped(context);
}

}  // namespace zel::platform
