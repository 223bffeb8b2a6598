/*
 * Answers TFTP read requests from a map of files in memory, on a thread of its own. The
 * constructor binds the listening socket and starts the thread; loop() waits there for requests
 * and runs serve() for one at a time, which sends the file in lock step, each packet repeated
 * until its ACK arrives. Tests set files and faults, and read what was received, from their own
 * threads, so that state is shared under one mutex. serve() copies what it needs under the lock
 * and does not hold it while it sends or waits.
 */
#include "sim/tiny_tftp_server.h"

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zel::sim {

namespace {

void put16(std::vector<std::uint8_t>& p, int v) {
  // High byte first, as on the wire; bits above the low 16 are dropped.
  p.push_back(static_cast<std::uint8_t>(v >> 8));
  p.push_back(static_cast<std::uint8_t>(v));
}

void putText(std::vector<std::uint8_t>& p, const std::string& s) {
  p.insert(p.end(), s.begin(), s.end());
  p.push_back(0);
}

int get16(const std::vector<std::uint8_t>& p, std::size_t at) {
  // Needs at + 1 < p.size(); callers check for at least 4 bytes first.
  return p[at] << 8 | p[at + 1];
}

// One datagram within `ms`, or an empty vector.
std::vector<std::uint8_t> receive(int fd, int ms, sockaddr_in* from) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) {
    return {};
  }
  std::vector<std::uint8_t> buffer(65536);
  socklen_t length = sizeof *from;
  ssize_t n =
      ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(from), &length);
  // A failed read becomes an empty vector, which callers treat like a time-out.
  buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buffer;
}

int loopbackSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  // The port stays 0, so the system picks a free one.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

}  // namespace

TinyTftpServer::TinyTftpServer() {
  fd_ = loopbackSocket();
  sockaddr_in a{};
  socklen_t length = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
  // Set before the thread starts, so port() can be read without the lock.
  port_ = ntohs(a.sin_port);
  thread_ = zel::JThread([this](zel::StopToken stop) { loop(stop); });
}

TinyTftpServer::~TinyTftpServer() {
  // The thread must have ended before the socket it reads is closed. Waits are 20 ms in loop() and
  // 200 ms in serve(), so the join is short.
  thread_.request_stop();
  thread_.join();
  ::close(fd_);
}

void TinyTftpServer::addFile(std::string name, std::vector<std::uint8_t> contents) {
  std::lock_guard lock(mu_);
  // A file of the same name is replaced; a transfer already running keeps its own copy.
  files_[std::move(name)] = std::move(contents);
}

void TinyTftpServer::setOfferedBlockSize(int size) {
  std::lock_guard lock(mu_);
  offeredBlockSize_ = size;
}

void TinyTftpServer::setOfferedTimeout(int seconds) {
  std::lock_guard lock(mu_);
  offeredTimeout_ = seconds;
}

void TinyTftpServer::setSilent(bool silent) {
  std::lock_guard lock(mu_);
  silent_ = silent;
}

std::vector<std::string> TinyTftpServer::lastRequest() const {
  std::lock_guard lock(mu_);
  return lastRequest_;
}

std::vector<int> TinyTftpServer::errorsReceived() const {
  std::lock_guard lock(mu_);
  return errors_;
}

void TinyTftpServer::loop(zel::StopToken stop) {
  while (!stop.stop_requested()) {
    sockaddr_in from{};
    // The short wait lets a stop request be noticed between packets.
    auto packet = receive(fd_, 20, &from);
    // Only read requests (opcode 1) are served on this port; ACKs belong to the transfer's own
    // port.
    if (packet.size() < 4 || get16(packet, 0) != 1) {
      continue;
    }
    serve(packet, &from, stop);
  }
}

void TinyTftpServer::serve(const std::vector<std::uint8_t>& request, const void* fromAddress,
                           zel::StopToken& stop) {
  sockaddr_in client = *static_cast<const sockaddr_in*>(fromAddress);
  std::vector<std::string> fields;
  // Splits the zero-ended texts after the opcode: fields[0] is the file name, fields[1] the mode,
  // and the options follow in pairs.
  for (std::size_t at = 2; at < request.size();) {
    auto end = std::find(request.begin() + static_cast<std::ptrdiff_t>(at), request.end(), 0);
    fields.emplace_back(request.begin() + static_cast<std::ptrdiff_t>(at), end);
    at = static_cast<std::size_t>(end - request.begin()) + 1;
  }
  std::optional<std::vector<std::uint8_t>> file;
  std::optional<int> offered;
  std::optional<int> offeredTimeout;
  {
    std::lock_guard lock(mu_);
    // Recorded before the silent check, so a test can see a request that got no answer.
    lastRequest_ = fields;
    if (silent_) {
      return;
    }
    if (!fields.empty() && files_.count(fields[0])) {
      file = files_[fields[0]];
    }
    offered = offeredBlockSize_;
    offeredTimeout = offeredTimeout_;
  }
  // Each transfer from a port of its own, as TFTP has it.
  int fd = loopbackSocket();
  auto send = [&](const std::vector<std::uint8_t>& p) {
    ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
  };
  // Every return from here on goes through this, so that the transfer's socket is closed.
  auto finish = [&] { ::close(fd); };
  if (!file) {
    std::vector<std::uint8_t> error;
    put16(error, 5);
    put16(error, 1);
    putText(error, "File not found");
    send(error);
    return finish();
  }
  int blockSize = 512;
  std::vector<std::uint8_t> oack;
  put16(oack, 6);
  // An option with no case below is echoed with the value the client asked for.
  for (std::size_t i = 2; i + 1 < fields.size(); i += 2) {
    std::string value = fields[i + 1];
    if (fields[i] == "blksize") {
      blockSize = offered.value_or(std::stoi(value));
      value = std::to_string(blockSize);
    } else if (fields[i] == "timeout" && offeredTimeout) {
      value = std::to_string(*offeredTimeout);
    } else if (fields[i] == "tsize") {
      value = std::to_string(file->size());
    }
    putText(oack, fields[i]);
    putText(oack, value);
  }
  // Sends `packet` until the answer `ackOf` comes (or an error ends it); false to give up.
  auto exchange = [&](const std::vector<std::uint8_t>& packet, int ackOf) {
    // At most 20 sends with waits of 200 ms, about 4 seconds of silence. A wrong or late reply
    // uses up an attempt too, and the packet is sent again.
    for (int attempt = 0; attempt < 20 && !stop.stop_requested(); ++attempt) {
      send(packet);
      sockaddr_in from{};
      auto reply = receive(fd, 200, &from);
      if (reply.size() < 4) {
        continue;
      }
      if (get16(reply, 0) == 5) {
        std::lock_guard lock(mu_);
        errors_.push_back(get16(reply, 2));
        return false;
      }
      // The mask matches the 16 bits on the wire: block 65536 is acknowledged as 0.
      if (get16(reply, 0) == 4 && get16(reply, 2) == (ackOf & 0xffff)) {
        return true;
      }
    }
    return false;
  };
  // Two bytes are the bare opcode: the client sent no options, so data starts at once with
  // 512-byte blocks.
  if (oack.size() > 2 && !exchange(oack, 0)) {
    return finish();
  }
  for (std::size_t block = 1;; ++block) {
    std::size_t at = (block - 1) * static_cast<std::size_t>(blockSize);
    // The rest of the file, up to one block. With 1000 bytes and blocks of 512, n is 512, then
    // 488. With 1024 bytes a third block has at = 1024 and n = 0, the empty block that tells the
    // client the file has ended.
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(blockSize),
                                          file->size() - std::min(at, file->size()));
    std::vector<std::uint8_t> data;
    put16(data, 3);
    put16(data, static_cast<int>(block & 0xffff));
    data.insert(data.end(), file->begin() + static_cast<std::ptrdiff_t>(at),
                file->begin() + static_cast<std::ptrdiff_t>(at + n));
    if (!exchange(data, static_cast<int>(block))) {
      return finish();
    }
    if (n < static_cast<std::size_t>(blockSize)) {
      return finish();
    }
  }
}

}  // namespace zel::sim
