// tftp_serve: the file server on its own, for the throughput benchmark (tftp_throughput.sh).
//
//   tftp_serve [--threads=N] [--hold=NAME]... DIR [PORT]
//
// --threads=N: the server's event loops (Settings::threads; the product's unless given).
// --hold=NAME: the file NAME of DIR is read into memory at the start and served from there, as
// zelflash serves its two images; other names come from the disk.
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
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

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
  zel::fileserver::Settings settings;
  std::vector<std::string> holdNames;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--threads=")) {
      settings.threads = std::strtoul(a.c_str() + 10, nullptr, 10);
    } else if (a.starts_with("--hold=")) {
      holdNames.push_back(a.substr(7));
    } else {
      rest.push_back(a);
    }
  }
  if (rest.empty() || rest.size() > 2 || settings.threads == 0) {
    std::cerr << "usage: tftp_serve [--threads=N] [--hold=NAME]... DIR [PORT]\n";
    return 2;
  }
  const std::filesystem::path dir = rest[0];
  const std::string port = rest.size() == 2 ? rest[1] : "0";
  std::vector<zel::fileserver::HeldFile> held;
  for (const std::string& name : holdNames) {
    std::ifstream file(dir / name, std::ios::binary);
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::istreambuf_iterator<char>(file),
                                                             std::istreambuf_iterator<char>());
    if (!file.eof() && !file) {
      std::cerr << fmt::format("tftp_serve: cannot read {}\n", name);
      return 1;
    }
    held.push_back({name, std::move(bytes)});
  }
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
  auto server = zel::fileserver::serveTFTP("127.0.0.1:" + port, dir, out, err, settings,
                                           zel::fileserver::kTrialRun, std::move(held));
  if (!server) {
    err.line(server.error().text());
    return 1;
  }
  out.line(std::to_string((*server)->port()));
  waitForStop();
  server->reset();  // closes the port and joins every transfer before the outputs go
  return 0;
}
