/*
 * Downloads one file over UDP as a TFTP client, from the read request to the short data block that
 * ends the file. tftpDownload() runs a single loop on the calling thread: it polls for an abort,
 * resends the last packet when the deadline has passed, then takes one datagram and acts on its
 * opcode. The packet to repeat is kept in one place and replaced whenever the transfer moves on,
 * so a time-out needs no knowledge of the stage reached. Progress reaches the caller through the
 * event callbacks, and the end through the returned outcome.
 */
#include "sim/tftp_client.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zel::sim {

namespace {

enum Opcode : std::uint16_t { kRrq = 1, kData = 3, kAck = 4, kError = 5, kOack = 6 };

// A UDP socket bound to `address` (a loopback address) on a port of the system's choice; closed
// on destruction.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(const std::string& address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) {
      return;
    }
    sockaddr_in local = loopback(0);
    // Port 0, set by loopback(0), lets the system pick a free port; inet_pton then fills in just
    // the address. It returns 1 only for a valid dotted address, so a host name leaves ok() false.
    if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LoopbackSocket() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  bool ok() const { return fd_ >= 0; }

  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  bool sendTo(std::uint16_t port, const std::vector<std::uint8_t>& packet) {
    sockaddr_in to = loopback(port);
    return ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(packet.size());
  }

  // Waits up to `wait` for a datagram; -1 on nothing. Sets `fromPort` and `fromLoopback`.
  ssize_t receive(std::vector<std::uint8_t>& buffer, std::chrono::milliseconds wait,
                  std::uint16_t& fromPort, bool& fromLoopback) {
    pollfd p{fd_, POLLIN, 0};
    // A time-out gives 0 and an error gives -1; both leave `fromPort` and `fromLoopback` as the
    // caller set them.
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
      return -1;
    }
    // Zeroed so that a failed recvfrom reads as port 0 and not loopback; its -1 result is then
    // dropped by the caller's length check.
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                           &fromLength);
    fromPort = ntohs(from.sin_port);
    fromLoopback = from.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    return n;
  }

 private:
  int fd_ = -1;
};

void put16(std::vector<std::uint8_t>& p, std::uint16_t v) {
  // TFTP numbers travel high byte first: 1468 (0x05bc) becomes 05 bc.
  p.push_back(static_cast<std::uint8_t>(v >> 8));
  p.push_back(static_cast<std::uint8_t>(v));
}

void putText(std::vector<std::uint8_t>& p, std::string_view s) {
  p.insert(p.end(), s.begin(), s.end());
  p.push_back(0);
}

std::uint16_t get16(const std::vector<std::uint8_t>& p, std::size_t at) {
  // Needs at + 1 < p.size(). tftpDownload() drops datagrams shorter than 4 bytes before it reads
  // at 0 and 2.
  return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

std::vector<std::uint8_t> ackPacket(std::uint16_t block) {
  std::vector<std::uint8_t> p;
  put16(p, kAck);
  put16(p, block);
  return p;
}

// Strictly a decimal number; anything else counts as 0, as the bootloader's parser reads it.
long decimal(const std::string& s) {
  long v = 0;
  // Reading ends at the first character that is not a digit, and what came before it counts:
  // "512x" gives 512, "x5" gives 0.
  for (char c : s) {
    if (c < '0' || c > '9') {
      break;
    }
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

TftpOutcome tftpDownload(const TftpRequest& request, const TftpEvents& events) {
  using Kind = TftpOutcome::Kind;
  TftpOutcome outcome;
  LoopbackSocket socket(request.localAddress);
  if (!socket.ok()) {
    outcome.kind = Kind::socketError;
    outcome.text = std::strerror(errno);
    return outcome;
  }

  std::vector<std::uint8_t> last;  // the packet to send again on a time-out
  // The request is the opcode, the file name and the mode, then pairs of option name and value,
  // each text ended by a zero byte.
  put16(last, kRrq);
  putText(last, request.filename);
  putText(last, "octet");
  putText(last, "timeout");
  putText(last, std::to_string(request.timeoutSeconds));
  if (request.askTsize) {
    putText(last, "tsize");
    putText(last, "0");
  }
  putText(last, "blksize");
  putText(last, std::to_string(request.blockSize));
  std::uint16_t sendPort = request.port;
  // A dead link: what is sent is lost, and nothing more is heard.
  bool dead = request.requestLost;
  // On a dead link this reports success without sending, so that the transfer runs into its
  // time-outs and does not end as a socket error.
  auto send = [&](const std::vector<std::uint8_t>& packet) {
    return dead || socket.sendTo(sendPort, packet);
  };
  if (!send(last)) {
    outcome.kind = Kind::socketError;
    outcome.text = std::strerror(errno);
    return outcome;
  }

  // From a loopback address only loopback answers count; from another address, any.
  const bool fromLoopbackOnly = request.localAddress.starts_with("127.");
  std::optional<std::uint16_t> serverPort;  // the server's transfer port, from its first packet
  std::uint16_t lastBlock = 0;
  bool started = false;
  int timeouts = 0;
  // Larger than any UDP payload, so that no block is cut short; a truncated block would look like
  // the last one.
  std::vector<std::uint8_t> buffer(65536);
  auto deadline = std::chrono::steady_clock::now() + request.retryInterval;

  for (;;) {
    if (events.abort()) {
      outcome.kind = Kind::aborted;
      return outcome;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      // With maxTimeouts at 10 there are ten resends and the eleventh expiry gives up, after 11
      // waits of retryInterval.
      if (++timeouts > request.maxTimeouts) {
        outcome.kind = Kind::retriesExceeded;
        return outcome;
      }
      events.timedOut();
      (void)send(last);
      deadline = std::chrono::steady_clock::now() + request.retryInterval;
      continue;
    }
    std::uint16_t fromPort = 0;
    bool fromLoopback = false;
    // Short slices, so that an abort is seen quickly.
    ssize_t n = socket.receive(buffer, std::min(left, std::chrono::milliseconds(20)), fromPort,
                               fromLoopback);
    // Four bytes hold an opcode and a block number or error code. A dead link still waits in
    // receive(), which lets the deadline run out without a busy loop.
    if (n < 4 || (!fromLoopback && fromLoopbackOnly) || dead) {
      continue;
    }
    if (serverPort && fromPort != *serverPort) {
      continue;  // not our transfer
    }
    std::vector<std::uint8_t> packet(buffer.begin(), buffer.begin() + n);
    std::uint16_t opcode = get16(packet, 0);

    if (opcode == kError) {
      outcome.kind = Kind::serverError;
      outcome.code = get16(packet, 2);
      // The text ends at its zero byte, or at the end of the packet if there is none.
      auto end = std::find(packet.begin() + 4, packet.end(), 0);
      outcome.text.assign(packet.begin() + 4, end);
      return outcome;
    }

    // Taken once. A repeated acknowledgement falls through to the kData check and is ignored; if
    // our ACK 0 was lost, the time-out resends it from `last`.
    if (opcode == kOack && !started) {
      serverPort = fromPort;
      sendPort = fromPort;
      std::optional<std::uint64_t> tsize;
      std::vector<std::string> fields;
      for (std::size_t at = 2; at < packet.size();) {
        auto end = std::find(packet.begin() + at, packet.end(), 0);
        fields.emplace_back(packet.begin() + at, end);
        at = static_cast<std::size_t>(end - packet.begin()) + 1;
      }
      // Names and values alternate; a last name without a value is left out.
      for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
        std::string name = fields[i];
        for (auto& c : name) {
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        long value = decimal(fields[i + 1]);
        if (name == "blksize") {
          outcome.blockSize = static_cast<int>(value);
          // A smaller size than asked is accepted and decides below which block is the last.
          if (value > request.blockSize) {
            outcome.kind = Kind::invalidBlockSize;
            outcome.code = static_cast<int>(value);
          }
        } else if (name == "timeout" && value != request.timeoutSeconds) {
          outcome.kind = Kind::invalidTimeout;
          outcome.code = static_cast<int>(value);
        } else if (name == "tsize") {
          tsize = static_cast<std::uint64_t>(value);
        }
      }
      // `kind` starts as done, so any other value here means that an option was refused. All the
      // options are read first, and if two are refused the later one is reported.
      if (outcome.kind != Kind::done) {
        std::vector<std::uint8_t> error;
        put16(error, kError);
        put16(error, 8);
        putText(error, "Option Negotiation Failed");
        (void)send(error);
        return outcome;
      }
      events.acknowledged(tsize);
      // From here a time-out repeats ACK 0 and no longer the read request.
      last = ackPacket(0);
      (void)send(last);
      started = true;
      timeouts = 0;
      deadline = std::chrono::steady_clock::now() + request.retryInterval;
      continue;
    }

    if (opcode != kData) {
      continue;
    }
    if (!serverPort) {
      // The server ignored our options: standard blocks.
      serverPort = fromPort;
      sendPort = fromPort;
      outcome.blockSize = 512;
    }
    started = true;
    std::uint16_t block = get16(packet, 2);
    auto payload = std::span<const std::uint8_t>(packet).subspan(4);
    // The repeat neither moves the deadline nor resets the time-out count, so a server stuck on
    // one block cannot hold the transfer open.
    if (block == lastBlock) {
      (void)send(last);  // our ACK was lost: say it again
      continue;
    }
    // The cast makes the number wrap as it does on the wire: after 65535 comes 0.
    if (block != static_cast<std::uint16_t>(lastBlock + 1)) {
      continue;
    }
    // With deadAfterBlock at 3, blocks 1 to 3 are acknowledged and the arrival of block 4 cuts the
    // link.
    if (request.deadAfterBlock && block > *request.deadAfterBlock) {
      dead = true;
      continue;
    }
    // Called before the ACK goes out, so a slow handler holds the server back. The offset comes
    // from the byte count because the block number wraps. `payload` points into this round's
    // packet and is valid only during the call.
    events.data(block, outcome.bytes, payload);
    outcome.bytes += payload.size();
    lastBlock = block;
    last = ackPacket(block);
    (void)send(last);
    timeouts = 0;
    deadline = std::chrono::steady_clock::now() + request.retryInterval;
    // A block shorter than the agreed size ends the file. 2936 bytes in blocks of 1468 take three
    // blocks, the last one empty.
    if (payload.size() < static_cast<std::size_t>(outcome.blockSize)) {
      return outcome;
    }
  }
}

}  // namespace zel::sim
