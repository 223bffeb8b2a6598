// tftp_serve: the file server on its own, for the throughput benchmark (tftp_throughput.sh).
//
//   tftp_serve DIR [PORT]
//
// Serves DIR read-only on UDP 127.0.0.1:PORT (PORT 0 or none: a port the system chooses) and
// prints the bound port on its first line, once the trial run is over and the server takes
// requests. Each transfer's "N bytes sent" line follows on standard output, failures go to
// standard error. Serves until its standard input closes (end of file) or it gets SIGTERM or
// SIGINT, then closes the server (transfers in progress are cut off) and exits 0. Exits 1 with
// the failure on standard error when the address cannot be served. POSIX only.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "base/output.h"
#include "fileserver/file_server.h"

namespace {

// The write end of the pipe a signal is told through, so the main thread waits on one poll().
int signalPipe[2] = {-1, -1};

extern "C" void onSignal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(signalPipe[1], &byte, 1);
  errno = saved;
}

// Sets the handler of SIGTERM and SIGINT; false with errno set when that fails.
bool catchStopSignals() {
  if (::pipe(signalPipe) != 0) {
    return false;
  }
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

// Returns when standard input is at its end (or fails) or a stop signal has come. Bytes on
// standard input are read and dropped.
void waitForStop() {
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signalPipe[0], POLLIN, 0}};
  char buffer[4096];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (fds[1].revents != 0) {
      return;
    }
    if (fds[0].revents != 0) {
      const auto n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        return;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: tftp_serve DIR [PORT]\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::string port = argc == 3 ? argv[2] : "0";
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port.substr(0, 6)) > 65535) {
    std::cerr << fmt::format("tftp_serve: not a port: {}\n", port);
    return 2;
  }
  // Whichever thread a stop signal lands on, the handler only writes to the pipe that the main
  // thread waits on.
  if (!catchStopSignals()) {
    std::cerr << fmt::format("tftp_serve: stop signals: {}\n", std::strerror(errno));
    return 1;
  }

  zel::Output out(std::cout);
  zel::Output err(std::cerr);
  auto server = zel::fileserver::serveTFTP("127.0.0.1:" + port, dir, out, err);
  if (!server) {
    err.line(server.error().text());
    return 1;
  }
  out.line(std::to_string((*server)->port()));
  waitForStop();
  server->reset();  // closes the port and joins every transfer before the outputs go
  return 0;
}
