// The simulated bootloader's TFTP client: a real client over UDP, on loopback only.
//
// It asks as U-Boot does: a read request in octet mode with the options "timeout" (its own
// retransmission time in seconds), "tsize 0" in builds that have it, and "blksize". It refuses
// an option acknowledgement whose timeout differs from its own or whose block size is larger than
// it asked, answering with an ERROR packet of code 8; without an acknowledgement it takes the
// standard 512-byte blocks. Every packet goes to 127.0.0.1 at the port given: the caller's
// addresses only ever show in the printed text. From 127.0.0.1 (or another loopback address) it
// takes answers from 127.0.0.1 only; from another address of this host (TftpRequest::
// localAddress) it takes them from any address, as U-Boot's client does (it checks neither the
// source address nor, before the first block, the port): the server's answers then come from
// whichever of this host's addresses the system picks for them.
//
// download() blocks the calling thread until the transfer ends; `abort` is polled while it waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace zel::sim {

struct TftpRequest {
  std::uint16_t port = 69;  // on 127.0.0.1
  std::string filename;
  int timeoutSeconds = 5;  // the value of the "timeout" option
  int blockSize = 1468;    // the value of the "blksize" option
  bool askTsize = false;
  std::chrono::nanoseconds retryInterval = std::chrono::seconds(5);  // the wait before a resend
  int maxTimeouts = 10;                                              // resends before giving up
  // The address of this host the client sends from.
  std::string localAddress = "127.0.0.1";
  // Faults of the link: nothing the client sends reaches the server (the request and its
  // resends included); or, once data block `deadAfterBlock` has been acknowledged, nothing
  // passes either way any more. Either way the client times out as it would.
  bool requestLost = false;
  std::optional<int> deadAfterBlock;
};

struct TftpEvents {
  // After the server's option acknowledgement, with "tsize" when the server gave one.
  std::function<void(std::optional<std::uint64_t> tsize)> acknowledged = [](auto) {};
  // A new data block, `offset` bytes into the file.
  std::function<void(std::uint16_t block, std::uint64_t offset, std::span<const std::uint8_t>)>
      data = [](auto, auto, auto) {};
  // A wait ran out and the last packet is sent again.
  std::function<void()> timedOut = [] {};
  // Polled while waiting: true ends the transfer.
  std::function<bool()> abort = [] { return false; };
};

struct TftpOutcome {
  enum class Kind {
    done,
    serverError,       // an ERROR packet: code and text
    invalidBlockSize,  // code holds the block size offered
    invalidTimeout,    // code holds the timeout offered
    retriesExceeded,
    aborted,
    socketError,  // text holds the reason
  };
  Kind kind = Kind::done;
  int code = 0;
  std::string text;
  std::uint64_t bytes = 0;
  int blockSize = 512;
};

TftpOutcome tftpDownload(const TftpRequest& request, const TftpEvents& events);

}  // namespace zel::sim
