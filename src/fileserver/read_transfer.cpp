#include "fileserver/read_transfer.h"

#include <optional>
#include <random>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/v6_only.hpp>
#include <fmt/format.h>

#include "fileserver/netascii.h"
#include "platform/error_text.h"
#include "platform/udp.h"

namespace zel::fileserver {
namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Fills `out` from `reader` until it is full or the reader ends; returns the bytes stored.
std::expected<std::size_t, Error> fill(Reader& reader, std::span<std::uint8_t> out) {
  std::size_t n = 0;
  while (n < out.size()) {
    auto got = reader.read({reinterpret_cast<char*>(out.data() + n), out.size() - n});
    if (!got) {
      if (got.error().isEndOfFile()) {
        break;
      }
      return std::unexpected(got.error());
    }
    n += *got;
  }
  return n;
}

class UdpReadTransfer final : public ReadTransfer {
 public:
  UdpReadTransfer(const Settings& settings, const Request& request, const udp::endpoint& client,
                  std::stop_token stop, const JournalEntry& entry)
      : settings_(settings),
        request_(request),
        client_(client),
        stop_(std::move(stop)),
        entry_(entry),
        wake_(stop_, StopIo{&io_}),
        random_(std::random_device{}()) {}

  // Opens the transfer's own port on all local addresses.
  [[nodiscard]] asio::error_code open() { return openTransferPort(socket_, client_.protocol()); }

  SendResult sendFrom(Source& source) override;
  bool cutOff() const override { return cutOff_; }

  // After the read handler: a handler that failed before the transfer sent its own ERROR packet
  // gets its failure to the client; then the port is closed.
  void finish(const Result& handlerResult) {
    if (!socket_.is_open()) {
      return;
    }
    if (!handlerResult && !stop_.stop_requested()) {
      sendError(handlerResult.error().text());
    }
    close();
  }

  // How the transfer ended, for the journal, once the read handler has returned `handlerResult`.
  void record(const Result& handlerResult) {
    if (!started_) {
      // The handler sent nothing: it refused the name or could not open the file.
      if (handlerResult) {
        ended(TransferEnd::done);
      } else if (stop_.stop_requested()) {
        ended(TransferEnd::cutOff, "transfer stopped: the server is shutting down");
      } else {
        ended(TransferEnd::refused, handlerResult.error().text());
      }
    } else if (!handlerResult) {
      ended(TransferEnd::failed, handlerResult.error().text());
    }
    entry_.finish(end_, why_);
  }

 private:
  struct StopIo {
    asio::io_context* io;
    void operator()() const { io->stop(); }
  };

  [[nodiscard]] Result sendAndAwait(std::span<const std::uint8_t> packet, std::uint16_t block,
                                    bool negotiating);
  // Listens until `deadline` for the acknowledgement of `block`: nothing on time-out or stop,
  // success when it came, and when the client sent an ERROR, the failure (our ERROR sent).
  [[nodiscard]] std::optional<Result> awaitAck(std::uint16_t block, bool negotiating,
                                               Clock::time_point deadline);
  // Waits until `deadline` for one datagram; false on time-out or stop.
  [[nodiscard]] bool receiveUntil(Clock::time_point deadline);
  // The random pause before a retransmission.
  [[nodiscard]] std::chrono::nanoseconds randomPause();
  void sendError(std::string_view text);
  void close() {
    asio::error_code ignored;
    socket_.close(ignored);
  }
  [[nodiscard]] std::unexpected<Error> cutOffFailure() {
    cutOff_ = true;
    close();
    std::string text = "transfer stopped: the server is shutting down";
    ended(TransferEnd::cutOff, text);
    return fail(std::move(text));
  }
  // The journal's end of the transfer: the first cause counts.
  void ended(TransferEnd end, std::string why = "") {
    if (end_ == TransferEnd::running) {
      end_ = end;
      why_ = std::move(why);
    }
  }

  const Settings& settings_;
  const Request& request_;
  const udp::endpoint client_;
  std::stop_token stop_;
  const JournalEntry entry_;

  asio::io_context io_;
  udp::socket socket_{io_};
  // Ends a wait in io_ at once when the server cuts the transfer off.
  std::stop_callback<StopIo> wake_;
  std::mt19937_64 random_;
  std::size_t blockSize_ = kDefaultBlockSize;
  bool cutOff_ = false;
  bool started_ = false;  // sendFrom() was called
  TransferEnd end_ = TransferEnd::running;
  std::string why_;

  // The two packet buffers of the transfer.
  std::vector<std::uint8_t> sendBuffer_;
  std::vector<std::uint8_t> receiveBuffer_ = std::vector<std::uint8_t>(kMaxRequestSize);
  // The outcome of the last receive; written by its completion handler.
  std::optional<asio::error_code> received_;
  std::size_t receivedSize_ = 0;
  udp::endpoint sender_;
};

SendResult UdpReadTransfer::sendFrom(Source& source) {
  started_ = true;
  if (stop_.stop_requested()) {
    return {0, cutOffFailure()};
  }
  if (auto size = source.size()) {
    entry_.setSize(*size);
  }
  const bool netascii = request_.mode == "netascii";
  if (!request_.options.empty()) {
    auto negotiation = negotiate(request_.options, netascii, [&]() -> std::optional<std::int64_t> {
      auto size = source.size();
      return size ? std::optional(*size) : std::nullopt;
    });
    blockSize_ = negotiation.blockSize;
    if (!negotiation.acknowledged.empty()) {
      if (auto r = sendAndAwait(makeOack(negotiation.acknowledged), 0, true); !r) {
        return {0, r};
      }
    }
  }

  NetasciiReader converted(source);
  Reader& reader = netascii ? static_cast<Reader&>(converted) : source;
  sendBuffer_.resize(kDataHeaderSize + blockSize_);
  std::int64_t sent = 0;
  std::uint16_t block = 0;
  for (;;) {
    ++block;  // wraps from 65535 to 0
    auto filled = fill(reader, std::span(sendBuffer_).subspan(kDataHeaderSize));
    if (!filled) {
      sendError(filled.error().text());
      ended(TransferEnd::failed, filled.error().text());
      return {sent, fail(filled.error())};
    }
    putDataHeader(sendBuffer_, block);
    if (auto r =
            sendAndAwait(std::span(sendBuffer_).first(kDataHeaderSize + *filled), block, false);
        !r) {
      return {sent, r};
    }
    sent += static_cast<std::int64_t>(*filled);
    entry_.acknowledged(sent);
    if (*filled < blockSize_) {
      break;
    }
  }
  // The last ACK is in: no lingering for a repeated one.
  close();
  ended(TransferEnd::done);
  return {sent, {}};
}

Result UdpReadTransfer::sendAndAwait(std::span<const std::uint8_t> packet, std::uint16_t block,
                                     bool negotiating) {
  for (int sends = 0; sends <= settings_.retries; ++sends) {
    if (sends > 0) {
      // The pause before a resend. The client is heard meanwhile, so that its ERROR ends the
      // transfer at once, without the resend, and a late ACK needs no resend to be taken.
      if (auto answer = awaitAck(block, negotiating, Clock::now() + randomPause())) {
        return *answer;
      }
      if (stop_.stop_requested()) {
        return cutOffFailure();
      }
    }
    asio::error_code sendError;
    socket_.send_to(asio::buffer(packet.data(), packet.size()), client_, 0, sendError);
    if (sendError) {
      continue;  // like a time-out: pause and send again
    }
    // Packets that are ignored do not extend this deadline.
    if (auto answer = awaitAck(block, negotiating, Clock::now() + settings_.timeout)) {
      return *answer;
    }
    if (stop_.stop_requested()) {
      return cutOffFailure();
    }
    entry_.timedOutOnce();
  }
  auto text = fmt::format("sending block {}: timed out waiting for ACK after {} sends", block,
                          settings_.retries + 1);
  sendError(text);
  ended(TransferEnd::timedOut, text);
  return fail(std::move(text));
}

std::optional<Result> UdpReadTransfer::awaitAck(std::uint16_t block, bool negotiating,
                                                Clock::time_point deadline) {
  while (receiveUntil(deadline)) {
    if (*received_ || sender_ != client_) {
      continue;
    }
    auto reply = parseClientPacket(std::span(receiveBuffer_).first(receivedSize_));
    if (!reply) {
      continue;
    }
    switch (reply->kind) {
      case ClientPacket::Kind::ack:
        if (reply->block == block) {
          return Result{};
        }
        break;  // a duplicate or stray ACK causes no resend
      case ClientPacket::Kind::oack:
        if (negotiating) {
          if (auto it = reply->options.find("blksize"); it != reply->options.end()) {
            if (auto size = parseBlockSize(it->second)) {
              blockSize_ = *size;
            }
          }
          return Result{};
        }
        break;
      case ClientPacket::Kind::error: {
        auto text = fmt::format("sending block {}: code={}, error: {}", block, reply->errorCode,
                                reply->errorMessage);
        sendError(text);
        ended(TransferEnd::clientError, reply->errorMessage);
        return fail(std::move(text));
      }
      case ClientPacket::Kind::other:
        break;
    }
  }
  return std::nullopt;
}

bool UdpReadTransfer::receiveUntil(Clock::time_point deadline) {
  // A receive started now could still take a datagram that is already queued: with packets
  // coming faster than they are ignored, the wait would never end.
  if (Clock::now() >= deadline) {
    return false;
  }
  received_.reset();
  socket_.async_receive_from(asio::buffer(receiveBuffer_), sender_,
                             [this](const asio::error_code& ec, std::size_t n) {
                               received_ = ec;
                               receivedSize_ = n;
                             });
  io_.restart();
  // Checked after restart(): a stop request from here on stops io_ for the run below.
  if (!stop_.stop_requested()) {
    io_.run_until(deadline);
  }
  if (!received_) {
    asio::error_code ignored;
    socket_.cancel(ignored);
    io_.restart();
    if (!stop_.stop_requested()) {
      io_.run();  // the handler, aborted or (just in time) with a datagram
    }
  }
  if (stop_.stop_requested() || !received_) {
    return false;
  }
  return *received_ != asio::error::operation_aborted;
}

std::chrono::nanoseconds UdpReadTransfer::randomPause() {
  if (settings_.maxPause.count() <= 0) {
    return {};
  }
  std::uniform_int_distribution<std::int64_t> below(0, settings_.maxPause.count() - 1);
  return std::chrono::nanoseconds(below(random_));
}

void UdpReadTransfer::sendError(std::string_view text) {
  auto packet = makeError(text, blockSize_);
  asio::error_code ignored;
  socket_.send_to(asio::buffer(packet), client_, 0, ignored);
  close();
}

}  // namespace

asio::error_code openTransferPort(udp::socket& socket, const udp& protocol) {
  asio::error_code ec;
  socket.open(protocol, ec);
  if (ec) {
    return ec;
  }
  if (protocol == udp::v6()) {
    asio::error_code ignored;  // a system without dual-stack sockets still serves IPv6 clients
    socket.set_option(asio::ip::v6_only(false), ignored);
  }
  socket.bind(udp::endpoint(protocol, 0), ec);
  if (!ec) {
    // The client going away (an ICMP unreachable) must not fail the transfer's next receive.
    (void)platform::disableUdpConnectionReset(static_cast<std::uintptr_t>(socket.native_handle()));
  }
  return ec;
}

void runReadTransfer(const Settings& settings, const ReadHandler& handler, const Request& request,
                     const asio::ip::udp::endpoint& client, std::stop_token stop,
                     const JournalEntry& entry) {
  UdpReadTransfer transfer(settings, request, client, std::move(stop), entry);
  if (auto ec = transfer.open()) {
    entry.finish(TransferEnd::failed, "socket: " + platform::errorCodeText(ec));
    return;  // no port to answer from
  }
  const Result result = handler(request.filename, transfer);
  transfer.finish(result);
  transfer.record(result);
}

}  // namespace zel::fileserver
