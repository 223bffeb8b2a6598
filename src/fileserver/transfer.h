// A read transfer as the read handler sees it, and the settings every transfer of a server shares.
//
// For each read request the server asks the handler's open() for the bytes to send (a Source),
// sends them, and tells the handler's ended() how the transfer came out (a refusal included).
// open() runs on the thread of the listening port, one call at a time, and must not wait on
// anything (a file opens without blocking: platform/folder_file.h); ended() runs on the thread
// of the transfer's event loop, and calls for different transfers may overlap.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "fileserver/packet.h"

namespace zel::fileserver {

// Settings of a server, written before it first listens and only read afterwards.
struct Settings {
  // How long one sent OACK or DATA packet waits for its acknowledgement, counted from the send.
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
  // Retransmissions of one packet before the transfer fails (so retries + 1 sends in all).
  int retries = 5;
  // The pause before a retransmission is a random time below this.
  std::chrono::nanoseconds maxPause = std::chrono::seconds(1);
  // Transfers at once, in all: a request beyond is refused with "too many transfers", or, from
  // the board, makes room (server.h).
  std::size_t maxTransfers = 64;
  // Transfers at once from one client address: a request beyond cuts one of that address's
  // transfers off, or is refused (server.h). Room for a few, for a client that asks anew before
  // its old transfer has timed out.
  std::size_t maxTransfersPerAddress = 4;
  // Event loops, one thread each, that run the transfers, so that transfers to several clients
  // at once are served side by side. A loop takes its three descriptors once it serves. Four, as
  // measured (bench/tftp_compare.sh): one board needs one; on four cores 16 clients at once go
  // fastest with four, and more loops only spread a flood over more of the user's cores.
  std::size_t threads = 4;
};

// The bytes a read transfer sends: a stream that can tell its length without moving its read
// position.
class Source : public Reader {
 public:
  [[nodiscard]] virtual std::expected<std::int64_t, Error> size() = 0;
};

// Why a read request is not served.
struct Refusal {
  ErrorCode code = ErrorCode::fileNotFound;
  // The ERROR packet's text: the name asked for and a short reason, never a path of this
  // computer.
  std::string toClient;
  // The whole failure, for the user's terminal and the journal.
  Error error = Error::plain("");
};

// How a transfer came out.
struct Outcome {
  std::int64_t sent = 0;  // data bytes sent (after netascii conversion) and acknowledged
  Result result;          // the failure's whole text; a refusal's is Refusal::error
  bool cutOff = false;    // ended by the server (its end, or the caps), without ERROR
  // Refused or cut off for the caps on transfers (Settings::maxTransfers and
  // maxTransfersPerAddress).
  bool crowded = false;
  std::string client;      // the client's address, numeric
  bool fromBoard = false;  // the client is the board (Server::setBoardAddress)
};

struct ReadHandler {
  // The source for `filename`, or why not.
  std::function<std::expected<std::unique_ptr<Source>, Refusal>(const std::string& filename)> open;
  // Once per read request that reached open(), when its transfer has ended. May be empty.
  std::function<void(const std::string& filename, const Outcome& outcome)> ended;
  // A failure of the server itself, not of one transfer (one line's text). May be empty.
  std::function<void(std::string_view text)> trouble;
};

}  // namespace zel::fileserver
