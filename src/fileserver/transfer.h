// The read transfer as a read handler sees it, and the settings every transfer of a server shares.
//
// The server calls its ReadHandler once per read request, in that transfer's own thread, with the
// request's file name and the transfer handle `rf`. The handler hands a Source to rf.sendFrom(),
// which sends everything the source yields to the client and returns the count of data bytes
// sent together with a failure or none. When the handler fails before it called sendFrom(), the
// client gets an ERROR packet with the failure's text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace zel::fileserver {

// Settings of a server, written before it first listens and only read afterwards.
struct Settings {
  // How long one sent OACK or DATA packet waits for its acknowledgement, counted from the send.
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
  // Retransmissions of one packet before the transfer fails (so retries + 1 sends in all).
  int retries = 5;
  // The pause before a retransmission is a random time below this.
  std::chrono::nanoseconds maxPause = std::chrono::seconds(1);
};

// The bytes a read transfer sends: a stream that can tell its length without moving its read
// position.
class Source : public Reader {
 public:
  [[nodiscard]] virtual std::expected<std::int64_t, Error> size() = 0;
};

struct SendResult {
  std::int64_t sent = 0;  // data bytes sent (after netascii conversion) and acknowledged
  Result result;
};

// `rf`: one read transfer, used from its own thread only.
class ReadTransfer {
 public:
  virtual ~ReadTransfer() = default;
  // Sends `source` to the client; call at most once. On a failure the client has had its ERROR
  // packet (unless the transfer was cut off) and the transfer's port is closed.
  [[nodiscard]] virtual SendResult sendFrom(Source& source) = 0;
  // True when the transfer ended because its server was stopped, without an ERROR packet.
  virtual bool cutOff() const = 0;
};

using ReadHandler = std::function<Result(const std::string& filename, ReadTransfer& rf)>;

}  // namespace zel::fileserver
