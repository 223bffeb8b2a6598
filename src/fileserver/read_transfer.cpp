#include "fileserver/read_transfer.h"

#include <exception>

#include <asio/ip/v6_only.hpp>
#include <fmt/format.h>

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

}  // namespace

ReadTransfer::ReadTransfer(asio::io_context& io, const Settings& settings,
                           const ReadHandler& handler, Request request, const udp::endpoint& client,
                           std::unique_ptr<Source> source, JournalEntry entry, std::uint64_t seed,
                           Ended ended, bool fromBoard)
    : settings_(settings),
      handler_(handler),
      request_(std::move(request)),
      client_(client),
      entry_(entry),
      ended_(std::move(ended)),
      fromBoard_(fromBoard),
      strand_(asio::make_strand(io)),
      socket_(strand_),
      timer_(strand_),
      random_(seed),
      source_(std::move(source)) {}

template <typename Step>
void ReadTransfer::guarded(Step&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    if (!over_) {
      finish(TransferEnd::failed, e.what(), fail(e.what()));
    }
  }
}

void ReadTransfer::start() {
  guarded([&] {
    if (auto ec = openTransferPort(socket_, client_.protocol())) {
      // No port to answer from: the client asks again.
      finish(TransferEnd::failed, "socket: " + platform::errorCodeText(ec),
             fail("socket: " + platform::errorCodeText(ec)));
      return;
    }
    auto size = source_->size();
    if (size) {
      entry_.setSize(*size);
    }
    const bool netascii = request_.mode == "netascii";
    if (netascii) {
      netascii_.emplace(*source_);
      reader_ = &*netascii_;
    } else {
      reader_ = source_.get();
    }
    receive();
    if (!request_.options.empty()) {
      auto negotiation =
          negotiate(request_.options, netascii, [&]() -> std::optional<std::int64_t> {
            return size ? std::optional(*size) : std::nullopt;
          });
      blockSize_ = negotiation.blockSize;
      if (!negotiation.acknowledged.empty()) {
        sendBuffer_ = makeOack(negotiation.acknowledged);
        sendSize_ = sendBuffer_.size();
        negotiating_ = true;
        transmit();
        return;
      }
    }
    nextBlock();
  });
}

void ReadTransfer::cutOff(std::string why, TransferEnd end) {
  if (!over_) {
    finish(end, why, fail(why), true);
  }
}

void ReadTransfer::receive() {
  socket_.async_receive_from(
      asio::buffer(receiveBuffer_), sender_,
      [self = shared_from_this()](const asio::error_code& ec, std::size_t size) {
        if (self->over_ || ec == asio::error::operation_aborted) {
          return;
        }
        // A failed receive (an ICMP report on some systems) takes
        // nothing.
        self->guarded([&] {
          if (!ec) {
            self->received(size);
          }
        });
        if (!self->over_) {
          self->receive();
        }
      });
}

void ReadTransfer::received(std::size_t size) {
  if (sender_ != client_) {
    return;
  }
  auto reply = parseClientPacket(std::span(receiveBuffer_).first(size));
  if (!reply) {
    return;
  }
  const std::uint16_t awaited = negotiating_ ? 0 : block_;
  switch (reply->kind) {
    case ClientPacket::Kind::ack:
      if (reply->block == awaited) {
        acknowledged();
      }
      return;  // a duplicate or stray ACK causes no resend
    case ClientPacket::Kind::oack:
      if (negotiating_) {
        if (auto it = reply->options.find("blksize"); it != reply->options.end()) {
          if (auto asked = parseBlockSize(it->second)) {
            blockSize_ = *asked;
          }
        }
        acknowledged();
      }
      return;
    case ClientPacket::Kind::error: {
      auto text = fmt::format("sending block {}: code={}, error: {}", awaited, reply->errorCode,
                              reply->errorMessage);
      failWith(TransferEnd::clientError, text, reply->errorMessage);
      return;
    }
    case ClientPacket::Kind::other:
      return;
  }
}

void ReadTransfer::arm(Phase phase, Clock::time_point deadline) {
  phase_ = phase;
  deadline_ = deadline;
  if (!timerSet_ || timerExpiry_ > deadline) {
    setTimer(deadline);
  }
}

void ReadTransfer::setTimer(Clock::time_point expiry) {
  const std::uint64_t generation = ++timerGeneration_;
  timerSet_ = true;
  timerExpiry_ = expiry;
  timer_.expires_at(expiry);
  // A wait that completed before it was replaced still runs its handler, with success: the
  // generation tells it apart.
  timer_.async_wait([self = shared_from_this(), generation](const asio::error_code&) {
    if (self->over_ || generation != self->timerGeneration_) {
      return;
    }
    self->timerSet_ = false;
    if (Clock::now() < self->deadline_) {
      self->setTimer(self->deadline_);
      return;
    }
    self->guarded([&] { self->timerFired(); });
  });
}

void ReadTransfer::timerFired() {
  if (phase_ == Phase::pausing) {
    transmit();
    return;
  }
  entry_.timedOutOnce();
  noAnswer();
}

void ReadTransfer::transmit() {
  ++sends_;
  asio::error_code ec;
  socket_.send_to(asio::buffer(sendBuffer_.data(), sendSize_), client_, 0, ec);
  if (ec) {
    noAnswer();  // like a time-out: pause and send again
    return;
  }
  // Packets that are ignored do not extend this deadline.
  arm(Phase::waiting, Clock::now() + settings_.timeout);
}

void ReadTransfer::noAnswer() {
  if (sends_ > settings_.retries) {
    const std::uint16_t awaited = negotiating_ ? 0 : block_;
    auto text = fmt::format("sending block {}: timed out waiting for ACK after {} sends", awaited,
                            settings_.retries + 1);
    failWith(TransferEnd::timedOut, text, text);
    return;
  }
  // The pause before the resend. The client is heard meanwhile, so that its ERROR ends the
  // transfer at once, without the resend, and a late ACK needs no resend to be taken.
  std::chrono::nanoseconds pause{0};
  if (settings_.maxPause.count() > 0) {
    std::uniform_int_distribution<std::int64_t> below(0, settings_.maxPause.count() - 1);
    pause = std::chrono::nanoseconds(below(random_));
  }
  arm(Phase::pausing, Clock::now() + pause);
}

void ReadTransfer::acknowledged() {
  lastAck_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  if (negotiating_) {
    negotiating_ = false;
    nextBlock();
    return;
  }
  sent_ += static_cast<std::int64_t>(filled_);
  entry_.acknowledged(sent_);
  if (filled_ < blockSize_) {
    // The last ACK is in: no lingering for a repeated one.
    finish(TransferEnd::done, "", {});
    return;
  }
  nextBlock();
}

void ReadTransfer::nextBlock() {
  ++block_;  // wraps from 65535 to 0
  sendBuffer_.resize(kDataHeaderSize + blockSize_);
  auto filled = fill(*reader_, std::span(sendBuffer_).subspan(kDataHeaderSize));
  if (!filled) {
    failWith(TransferEnd::failed, filled.error().text(), filled.error().text());
    return;
  }
  filled_ = *filled;
  putDataHeader(sendBuffer_, block_);
  sendSize_ = kDataHeaderSize + filled_;
  sends_ = 0;
  transmit();
}

void ReadTransfer::failWith(TransferEnd end, const std::string& text, std::string why) {
  sendError(text, ErrorCode::fileNotFound);
  finish(end, std::move(why), fail(text));
}

void ReadTransfer::finish(TransferEnd end, std::string why, Result result, bool cutOff) {
  over_ = true;
  endedAnywhere_.store(true, std::memory_order_release);
  close();
  entry_.finish(end, std::move(why));
  if (handler_.ended) {
    handler_.ended(request_.filename,
                   outcome(std::move(result), cutOff, end == TransferEnd::crowdedOut));
  }
  if (ended_) {
    ended_(*this);
  }
}

Outcome ReadTransfer::outcome(Result result, bool cutOff, bool crowded) const {
  Outcome o;
  o.sent = sent_;
  o.result = std::move(result);
  o.cutOff = cutOff;
  o.crowded = crowded;
  o.client = plainAddress(client_.address()).to_string();
  o.fromBoard = fromBoard_;
  return o;
}

void ReadTransfer::sendError(std::string_view text, ErrorCode code) {
  if (!socket_.is_open()) {
    return;
  }
  auto packet = makeError(text, blockSize_, code);
  asio::error_code ignored;
  socket_.send_to(asio::buffer(packet), client_, 0, ignored);
}

void ReadTransfer::close() {
  asio::error_code ignored;
  timer_.cancel();
  ++timerGeneration_;
  timerSet_ = false;
  socket_.close(ignored);
}

asio::ip::address plainAddress(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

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
    // A send that cannot go at once is a failed send, retried after the pause: no wait on the
    // system's buffers.
    socket.non_blocking(true, ec);
  }
  if (!ec) {
    // The client going away (an ICMP unreachable) must not fail the transfer's next receive.
    (void)platform::disableUdpConnectionReset(static_cast<std::uintptr_t>(socket.native_handle()));
  }
  if (ec) {
    asio::error_code ignored;
    socket.close(ignored);
  }
  return ec;
}

}  // namespace zel::fileserver
