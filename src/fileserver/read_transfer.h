// One read transfer on the wire: its own UDP port and timer on the server's io_context, and the
// state of the exchange, all on a strand of its own: whichever of the server's threads runs a
// handler of it, no two run at once. start() and cutOff() are called on that strand too
// (post them to strand()).
//
// start() opens the port and sends the OACK or the first DATA block of `source`, the file the
// server opened for the request; from then on the transfer's own receive and timer handlers move it
// along, block by block, waiting and retransmitting, until it ends: done, refused, failed, timed
// out, broken off by the client, or cut off by the server (cutOff(), without an ERROR packet). When
// it has ended it writes its end into its journal record, tells the handler, and calls `ended`
// once; from then on ended() is true, on every thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "fileserver/journal.h"
#include "fileserver/netascii.h"
#include "fileserver/packet.h"
#include "fileserver/transfer.h"

namespace zel::fileserver {

class ReadTransfer : public std::enable_shared_from_this<ReadTransfer> {
 public:
  using Ended = std::function<void(ReadTransfer&)>;

  ReadTransfer(asio::io_context& io, const Settings& settings, const ReadHandler& handler,
               Request request, const asio::ip::udp::endpoint& client,
               std::unique_ptr<Source> source, JournalEntry entry, std::uint64_t seed, Ended ended,
               bool fromBoard = false);

  void start();
  // Ends the transfer now, without a packet; `why` goes into the journal, the end `end`
  // (TransferEnd::cutOff, or crowdedOut for the caps).
  void cutOff(std::string why, TransferEnd end = TransferEnd::cutOff);

  const asio::ip::udp::endpoint& client() const { return client_; }
  bool ended() const { return endedAnywhere_.load(std::memory_order_acquire); }
  // Whether the client has acknowledged anything (an OACK or a block) and when it last did; read
  // on any thread.
  bool everAcknowledged() const { return lastAck_.load(std::memory_order_relaxed) >= 0; }
  std::chrono::steady_clock::time_point lastAcknowledgement() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(lastAck_.load(std::memory_order_relaxed)));
  }
  asio::strand<asio::io_context::executor_type>& strand() { return strand_; }

 private:
  enum class Phase { waiting, pausing };

  void receive();
  void received(std::size_t size);
  // The wait of `phase` ends at `deadline`. The timer is set again only when it would fire too
  // late: one that fires early is set on to the deadline then, so that a block acknowledged in
  // time costs no timer call.
  void arm(Phase phase, std::chrono::steady_clock::time_point deadline);
  void setTimer(std::chrono::steady_clock::time_point expiry);
  void timerFired();
  void transmit();
  // After a wait that ran out or a send that failed: the pause before the next send, or the end.
  void noAnswer();
  void acknowledged();
  void nextBlock();
  // Sends an ERROR packet with `text` and ends the transfer with `end`.
  void failWith(TransferEnd end, const std::string& text, std::string why);
  void finish(TransferEnd end, std::string why, Result result, bool cutOff = false);
  // The handler's outcome of this transfer.
  Outcome outcome(Result result, bool cutOff, bool crowded) const;
  void sendError(std::string_view text, ErrorCode code);
  void close();
  // Runs `step`; a failure thrown inside it ends this transfer, not the server.
  template <typename Step>
  void guarded(Step&& step);

  const Settings& settings_;
  const ReadHandler& handler_;
  const Request request_;
  const asio::ip::udp::endpoint client_;
  const JournalEntry entry_;
  const Ended ended_;
  const bool fromBoard_;

  asio::strand<asio::io_context::executor_type> strand_;
  asio::ip::udp::socket socket_;
  asio::steady_timer timer_;
  std::mt19937_64 random_;

  std::unique_ptr<Source> source_;
  std::optional<NetasciiReader> netascii_;
  Reader* reader_ = nullptr;

  std::size_t blockSize_ = kDefaultBlockSize;
  bool negotiating_ = false;  // the OACK is out; ACK 0 awaited
  std::uint16_t block_ = 0;   // the DATA block out
  std::size_t filled_ = 0;    // its data bytes
  std::int64_t sent_ = 0;     // data bytes acknowledged
  int sends_ = 0;             // sends of the packet out
  Phase phase_ = Phase::waiting;
  std::chrono::steady_clock::time_point deadline_;  // of the wait in phase_
  bool timerSet_ = false;                           // a wait of the timer is pending
  std::chrono::steady_clock::time_point timerExpiry_;
  std::uint64_t timerGeneration_ = 0;
  bool over_ = false;
  std::atomic<bool> endedAnywhere_ = false;  // over_, for other threads
  // The steady clock's count at the last acknowledgement; -1 before the first.
  std::atomic<std::chrono::steady_clock::rep> lastAck_ = -1;

  std::vector<std::uint8_t> sendBuffer_;  // the packet out, sendSize_ bytes of it
  std::size_t sendSize_ = 0;
  std::vector<std::uint8_t> receiveBuffer_ = std::vector<std::uint8_t>(kMaxRequestSize);
  asio::ip::udp::endpoint sender_;
};

// Opens `socket` on a new port chosen by the system, on all local addresses of `protocol`
// (IPv4-mapped clients included for IPv6): the port of one transfer. The socket never blocks.
[[nodiscard]] asio::error_code openTransferPort(asio::ip::udp::socket& socket,
                                                const asio::ip::udp& protocol);

// `address` as the client is known by: an IPv4 client of a dual-stack port ("::ffff:10.0.0.5")
// as its IPv4 address.
[[nodiscard]] asio::ip::address plainAddress(const asio::ip::address& address);

// The text of the ERROR packet that answers a write request.
inline constexpr std::string_view kNoWriteRequests = "server does not support write requests";

}  // namespace zel::fileserver
