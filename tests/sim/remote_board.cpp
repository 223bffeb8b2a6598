/*
 * Runs a simulated board behind a Unix socket and gives another process serial ports that reach
 * it. serveBoard() accepts connections and gives each a thread, in which serveConnection() reads
 * one request line and either answers with text or, for an open port, stays to relay frames. On
 * the other side askBoard() collects a text answer up to the end of the connection, while
 * RemoteSerialPorts::open() hands its connection to a RemotePort, which keeps it until destroyed.
 * Both sides use the same line and frame helpers, so the format has to change on both at once.
 */
#include "sim/remote_board.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/jthread.h"
#include "sim/board_state.h"

namespace zel::sim {
namespace {

// --- The socket ---------------------------------------------------------------------------

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a peer that has gone into an EPIPE error; without it SIGPIPE
    // would by default end the whole process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    // send() may take only part of the bytes, so the loop goes on with what is left.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// False when the connection ends or fails before `size` bytes came, even if some of them did.
bool receiveExactly(int fd, char* into, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, into, size, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    into += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one byte at a time so that nothing behind the newline is consumed: after an "open" request
// or its "ok", the next bytes on the same connection are frames. A line cut off by the end of the
// connection counts as none.
std::optional<std::string> receiveLine(int fd) {
  std::string line;
  char c;
  while (receiveExactly(fd, &c, 1)) {
    if (c == '\n') {
      return line;
    }
    line.push_back(c);
  }
  return std::nullopt;
}

std::string frame(char kind, std::string_view bytes) {
  const auto size = static_cast<std::uint32_t>(bytes.size());
  std::string out(1, kind);
  // Highest byte first: 300 bytes (0x12c) give the length bytes 00 00 01 2c.
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((size >> shift) & 0xff));
  }
  return out.append(bytes);
}

struct Frame {
  char kind = 0;
  std::string bytes;
};

std::optional<Frame> receiveFrame(int fd) {
  char head[5];
  if (!receiveExactly(fd, head, sizeof head)) {
    return std::nullopt;
  }
  std::uint32_t size = 0;
  for (int i = 1; i < 5; ++i) {
    // Undoes frame(): 00 00 01 2c builds up as 0, 0, 1, then 1 * 256 + 0x2c = 300. The cast
    // matters where char is signed: a byte such as 0xc8 would otherwise turn negative and set all
    // the higher bits.
    size = size << 8 | static_cast<unsigned char>(head[i]);
  }
  Frame f{head[0], std::string(size, '\0')};
  if (size > 0 && !receiveExactly(fd, f.bytes.data(), size)) {
    return std::nullopt;
  }
  return f;
}

// The connected descriptor belongs to the caller, who has to close it; on failure none is left
// open.
std::expected<int, std::string> connectTo(const std::filesystem::path& socket) {
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  const std::string path = socket.string();
  // sun_path must also hold the terminating zero, so a path that fills it exactly is already too
  // long.
  if (path.size() >= sizeof at.sun_path) {
    return std::unexpected(path + ": path too long for a socket");
  }
  std::memcpy(at.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected(std::string("socket: ") + std::strerror(errno));
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    // Kept before close(), which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(path + ": " + std::strerror(err));
  }
  return fd;
}

// Two digits a byte, so "A1" becomes "4131". A tab or newline in the text can't break up the
// tab-separated line it is sent in.
std::string hexOf(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  }
  return out;
}

std::string textOfHex(std::string_view hex) {
  std::string out;
  // Comparing i + 1 with the size, rather than i with size - 1, keeps an empty text from wrapping
  // around; a single digit left at the end is dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// --- The board's side ---------------------------------------------------------------------

// One open port, relayed over `fd` until the other side closes it or goes.
void relayPort(int fd, std::unique_ptr<platform::SerialPort> port) {
  std::mutex sendMu;
  zel::JThread fromBoard([&] {
    std::string buffer(4096, '\0');
    for (;;) {
      auto n = port->read(std::span(buffer));
      std::lock_guard lock(sendMu);
      if (!n) {
        (void)sendAll(fd, frame('e', n.error().text()));
        // Only this thread ends here. The loop below keeps the connection until the other side
        // closes it, so the 'e' frame can still be read.
        return;
      }
      if (!sendAll(fd, frame('r', std::string_view(buffer).substr(0, *n)))) {
        return;
      }
    }
  });
  // Any kind but 'w' and 'd' leaves the loop, as does the end of the connection, so a killed
  // client closes the port just as a 'c' frame does.
  while (auto f = receiveFrame(fd)) {
    if (f->kind == 'w') {
      (void)port->write(f->bytes);
    } else if (f->kind == 'd') {
      (void)port->setDtr(f->bytes == "1");
    } else {
      break;
    }
  }
  (void)port->close();  // ends the read above
  // The thread works on this function's port and mutex, so it has to be finished before they go.
  fromBoard.join();
}

void serveConnection(Board& board, int fd, const std::vector<std::uint8_t>& newSystem,
                     std::uint16_t tftpPort) {
  const auto request = receiveLine(fd);
  if (!request) {
    return;
  }
  if (*request == "list") {
    std::string out;
    if (auto ports = board.serialPorts().detailedList()) {
      for (const auto& p : *ports) {
        out += fmt::format("{}\t{}\t{}\t{}\t{}\n", p.name, p.usb ? 1 : 0, p.vendorId, p.productId,
                           hexOf(p.serialNumber));
      }
    }
    (void)sendAll(fd, out);
  } else if (*request == "state") {
    (void)sendAll(fd, boardState(board, newSystem));
  } else if (*request == "press") {
    board.pressReset();
    (void)sendAll(fd, "ok\n");
  } else if (*request == "tftp-port") {
    (void)sendAll(fd, fmt::format("{}\n", tftpPort));
  } else if (request->starts_with("open ")) {
    // For "open 115200 /dev/ttyACM0", the number is taken first and the rest of the line after the
    // blanks is the name, which may therefore contain blanks itself.
    std::istringstream words(request->substr(5));
    int baud = 0;
    words >> baud;
    std::string name;
    std::getline(words >> std::ws, name);
    auto port = board.serialPorts().open(name, baud);
    if (!port) {
      (void)sendAll(fd, "err " + port.error().text() + "\n");
      return;
    }
    if (sendAll(fd, "ok\n")) {
      relayPort(fd, std::move(*port));
    }
  }
}

}  // namespace

int serveBoard(const Scenario& scenario, const std::filesystem::path& socket,
               const std::vector<std::uint8_t>& newSystem) {
  // The signals that end the board are taken by this thread alone, below: blocked here before
  // the board's threads start, which keep the mask.
  sigset_t ending;
  sigemptyset(&ending);
  // sigwait() below needs these blocked in every thread; in an unblocked one the default action
  // would end the process before the socket is removed.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    sigaddset(&ending, sig);
  }
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  Board board(scenario);

  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  const std::string path = socket.string();
  if (path.size() >= sizeof at.sun_path) {
    fmt::print(stderr, "zelflash-sim: {}: path too long for a socket\n", path);
    return 1;
  }
  std::memcpy(at.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::error_code ignored;
  // bind() fails on a path that exists, such as a socket left by a killed process. The error code
  // keeps a failing removal from throwing.
  std::filesystem::remove(socket, ignored);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(fd, 16) != 0) {
    fmt::print(stderr, "zelflash-sim: {}: {}\n", path, std::strerror(errno));
    return 1;
  }
  const std::uint16_t tftpPort = board.scenario().tftpPort;

  std::mutex mu;  // guards clients
  std::vector<int> clients;
  std::vector<zel::JThread> served;
  zel::JThread acceptor([&] {
    for (;;) {
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        // These concern just one attempt: a signal came in between, or the client gave up before
        // it was accepted.
        if (errno == EINTR || errno == ECONNABORTED) {
          continue;
        }
        return;  // the listening socket was shut down
      }
      std::lock_guard lock(mu);
      clients.push_back(client);
      // The client's number is copied because the variable ends with this round of the loop; the
      // board and the image are held by reference and outlive the threads, which are joined before
      // serveBoard() returns.
      served.emplace_back([&board, client, &newSystem, tftpPort] {
        serveConnection(board, client, newSystem, tftpPort);
        ::shutdown(client, SHUT_RDWR);
      });
    }
  });

  int sig = 0;
  while (sigwait(&ending, &sig) != 0) {
  }
  ::shutdown(fd, SHUT_RDWR);
  // Once the acceptor is gone no client can be added, so the loop below reaches each connection.
  // Shutting one down ends the receive its thread waits in, and with it the relay.
  acceptor.join();
  {
    std::lock_guard lock(mu);
    for (int client : clients) {
      ::shutdown(client, SHUT_RDWR);
    }
  }
  served.clear();  // joins each
  // Closed only after the joins: a number closed earlier could be given to a new descriptor while
  // a thread, or the shutdown loop above, still used the old one.
  for (int client : clients) {
    ::close(client);
  }
  ::close(fd);
  std::filesystem::remove(socket, ignored);
  return 0;
}

// The answer carries no length. It is complete when the board's side shuts the connection down,
// which it does after serving the one request.
std::expected<std::string, std::string> askBoard(const std::filesystem::path& socket,
                                                 const std::string& request) {
  auto fd = connectTo(socket);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  std::string answer;
  if (sendAll(*fd, request + "\n")) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(*fd, buffer, sizeof buffer, 0)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) {
        answer.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(*fd);
  return answer;
}

// --- zelflash's side ----------------------------------------------------------------------

namespace {

// One thread may read while others write or close. The descriptor is closed only in the
// destructor, so its number stays valid for a read that close() wakes; that read has to return
// before the object is destroyed.
class RemotePort final : public platform::SerialPort {
 public:
  explicit RemotePort(int fd) : fd_(fd) {}
  ~RemotePort() override {
    (void)close();
    ::close(fd_);
  }

  std::expected<std::size_t, Error> read(std::span<char> buffer) override {
    return readWithin(buffer, -1);
  }

  std::expected<std::size_t, Error> readFor(std::span<char> buffer,
                                            std::chrono::milliseconds timeout) override {
    return readWithin(buffer, static_cast<int>(timeout.count()));
  }

  Result write(std::string_view bytes) override { return send('w', bytes); }
  Result setDtr(bool level) override { return send('d', level ? "1" : "0"); }

  Result close() override {
    std::lock_guard lock(sendMu_);
    // Set before the shutdown, so that the read it wakes reports "Port closed" and not an
    // input/output error. The exchange lets just the first call send the 'c' frame.
    if (closed_.exchange(true)) {
      return {};
    }
    (void)sendAll(fd_, frame('c', ""));
    ::shutdown(fd_, SHUT_RDWR);  // ends a read that waits
    return {};
  }

 private:
  Result send(char kind, std::string_view bytes) {
    std::lock_guard lock(sendMu_);
    if (closed_) {
      return fail("Port closed");
    }
    if (failed_) {
      return fail(failure());
    }
    if (!sendAll(fd_, frame(kind, bytes))) {
      return fail("Input/output error");
    }
    return {};
  }

  std::string failure() const {
    std::lock_guard lock(failMu_);
    return failure_;
  }

  // `timeout` in ms, -1 for none; 0 bytes when it ran out.
  std::expected<std::size_t, Error> readWithin(std::span<char> buffer, int timeout) {
    // Bytes left from an earlier frame are handed out first, even after close() or a failure. With
    // 10 bytes pending and a buffer of 4, three reads return 4, 4 and 2.
    while (pending_.empty()) {
      if (closed_) {
        return fail("Port closed");
      }
      if (failed_) {
        return fail(failure());
      }
      if (timeout >= 0) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeout);
        if (ready == 0) {
          return 0;
        }
      }
      auto f = receiveFrame(fd_);
      if (!f || f->kind == 'e') {
        if (closed_) {
          return fail("Port closed");
        }
        // The text is stored before failed_ is set, so whoever sees the flag finds the text. A
        // failure is lasting: later reads and writes report it again.
        std::lock_guard lock(failMu_);
        failure_ = f ? f->bytes : "Input/output error";
        failed_ = true;
        // Uses the field directly, since failure() would lock failMu_ a second time.
        return fail(failure_);
      }
      pending_ += f->bytes;
    }
    const std::size_t n = std::min(buffer.size(), pending_.size());
    std::copy_n(pending_.begin(), n, buffer.begin());
    pending_.erase(0, n);
    return n;
  }

  const int fd_;
  std::string pending_;  // read from the board, not yet taken; the reader's alone
  std::mutex sendMu_;    // orders the frames towards the board, and close()
  std::atomic<bool> closed_{false};
  std::atomic<bool> failed_{false};
  mutable std::mutex failMu_;  // guards failure_
  std::string failure_;
};

}  // namespace

std::expected<std::vector<platform::PortInfo>, Error> RemoteSerialPorts::detailedList() {
  auto answer = askBoard(socket_, "list");
  if (!answer) {
    return fail("Error while enumerating serial ports: " + answer.error());
  }
  std::vector<platform::PortInfo> ports;
  std::istringstream lines(*answer);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, '\t');) {
      fields.push_back(field);
    }
    // An empty serial number leaves nothing behind the last tab, and getline() then yields four
    // fields; the missing one becomes empty.
    fields.resize(5);
    ports.push_back({fields[0], fields[1] == "1", fields[2], fields[3], textOfHex(fields[4])});
  }
  return ports;
}

std::expected<std::vector<std::string>, Error> RemoteSerialPorts::list() {
  auto ports = detailedList();
  if (!ports) {
    return std::unexpected(ports.error());
  }
  std::vector<std::string> names;
  for (const auto& p : *ports) {
    names.push_back(p.name);
  }
  return names;
}

std::expected<std::unique_ptr<platform::SerialPort>, Error> RemoteSerialPorts::open(
    const std::string& name, int baud) {
  auto fd = connectTo(socket_);
  if (!fd) {
    return fail("Serial port not found");
  }
  const auto answer = sendAll(*fd, fmt::format("open {} {}\n", baud, name))
                          ? receiveLine(*fd)
                          : std::optional<std::string>();
  // "err Serial port busy" is passed on as "Serial port busy"; a lost connection or any other
  // answer counts as a port that isn't there.
  if (!answer || *answer != "ok") {
    ::close(*fd);
    return fail(answer && answer->starts_with("err ") ? answer->substr(4)
                                                      : std::string("Serial port not found"));
  }
  return std::make_unique<RemotePort>(*fd);
}

}  // namespace zel::sim
