#include "fileserver/server.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include "fileserver/read_transfer.h"
#include "platform/error_text.h"
#include "platform/udp.h"

namespace zel::fileserver {
namespace {

using asio::ip::udp;

struct ListenAddress {
  udp::endpoint endpoint;
  bool allAddresses = false;  // no host given: every local address, IPv4 and IPv6
};

std::expected<ListenAddress, Error> parseListenAddress(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return fail("missing port in address");
  }
  std::string host = address.substr(0, colon);
  std::string portText = address.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port > 65535) {
    return fail(fmt::format("invalid port \"{}\"", portText));
  }
  ListenAddress result;
  if (host.empty()) {
    result.allAddresses = true;
    result.endpoint = udp::endpoint(udp::v6(), static_cast<std::uint16_t>(port));
    return result;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  asio::error_code bad;
  auto ip = asio::ip::make_address(host, bad);
  if (bad) {
    return fail(fmt::format("invalid IP address \"{}\"", host));
  }
  result.endpoint = udp::endpoint(ip, static_cast<std::uint16_t>(port));
  return result;
}

// Opens and binds `socket`; for all addresses a dual-stack IPv6 socket, or IPv4 where the system
// has no IPv6.
Result bindSocket(udp::socket& socket, const ListenAddress& address) {
  asio::error_code ec;
  udp::endpoint endpoint = address.endpoint;
  socket.open(endpoint.protocol(), ec);
  if (ec && address.allAddresses) {
    endpoint = udp::endpoint(udp::v4(), endpoint.port());
    ec.clear();
    socket.open(endpoint.protocol(), ec);
  }
  if (ec) {
    return fail("socket: " + platform::errorCodeText(ec));
  }
  if (address.allAddresses && endpoint.protocol() == udp::v6()) {
    socket.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      return fail("socket: " + platform::errorCodeText(ec));
    }
  }
  socket.bind(endpoint, ec);
  if (ec) {
    return fail("bind: " + platform::errorCodeText(ec));
  }
  // Answers from the listening port never wait on the system's buffers.
  socket.non_blocking(true, ec);
  if (ec) {
    return fail("socket: " + platform::errorCodeText(ec));
  }
  // A client that went away must not fail the listener's next receive.
  (void)platform::disableUdpConnectionReset(static_cast<std::uintptr_t>(socket.native_handle()));
  return {};
}

}  // namespace

Server::Server(ReadHandler handler, Settings settings)
    : handler_(std::move(handler)), settings_(settings) {}

Server::~Server() {
  stop();
}

Result Server::listen(const std::string& address) {
  auto context = [&](const Error& e) { return fail(wrap("listen udp " + address, e)); };
  MutexLock lock(mu_);
  if (stopped_) {
    return context(Error::plain("server stopped"));
  }
  if (run_) {
    return context(Error::plain("server already listening"));
  }
  auto parsed = parseListenAddress(address);
  if (!parsed) {
    return context(parsed.error());
  }
  auto run = std::make_unique<Run>();
  if (auto r = bindSocket(run->socket, *parsed); !r) {
    return context(r.error());
  }
  asio::error_code ec;
  port_ = run->socket.local_endpoint(ec).port();
  run_ = std::move(run);
  return {};
}

Result Server::serve() {
  Run* run = nullptr;
  {
    MutexLock lock(mu_);
    if (!run_) {
      return fail("serve: not listening");
    }
    run = run_.get();
  }
  const std::size_t threads = std::max<std::size_t>(settings_.threads, 1);
  run->guards.push_back(asio::make_work_guard(run->io));
  std::vector<std::thread> loops;
  // Room made first, so that nothing after a thread's start can fail.
  loops.reserve(threads);
  run->loops.reserve(threads + 1);
  run->guards.reserve(threads + 1);
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      auto io = std::make_unique<asio::io_context>(1);
      auto guard = asio::make_work_guard(*io);
      loops.emplace_back([this, io = io.get()] { runLoop(*io); });
      run->loops.push_back(std::move(io));
      run->guards.push_back(std::move(guard));
    } catch (const std::exception&) {
      break;  // no thread or no loop to be had: the loops there are serve
    }
  }
  if (loops.empty()) {
    // No thread to be had: the transfers run on this one, beside the port.
    run->loops.push_back(nullptr);
  }
  asio::post(run->strand, [this, run] { receiveNext(*run); });
  runLoop(run->io);
  for (auto& loop : loops) {
    loop.join();
  }

  MutexLock lock(mu_);
  run_.reset();
  ++runsEnded_;
  runEnded_.notify_all();
  return {};
}

Result Server::listenAndServe(const std::string& address) {
  if (auto r = listen(address); !r) {
    return r;
  }
  return serve();
}

void Server::runLoop(asio::io_context& io) {
  // A failure thrown by a handler is reported and the run goes on; the transfer it came from has
  // ended itself (ReadTransfer::guarded), so nothing is left half-done.
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      trouble(fmt::format("file server: {}", e.what()));
    }
  }
}

void Server::cutOff(Running& running, std::string why, TransferEnd end) {
  running.leaving = true;
  asio::post(running.transfer->strand(),
             [transfer = running.transfer, why = std::move(why), end]() mutable {
               transfer->cutOff(std::move(why), end);
             });
}

void Server::setBoardAddress(const std::string& address) {
  asio::error_code bad;
  const auto parsed = asio::ip::make_address(address, bad);
  MutexLock lock(boardMu_);
  if (bad) {
    board_.reset();
  } else {
    board_ = plainAddress(parsed);
  }
}

std::optional<asio::ip::address> Server::boardAddress() const {
  MutexLock lock(boardMu_);
  return board_;
}

void Server::endRun(Run& run, bool cutOff) {
  asio::error_code ignored;
  run.socket.close(ignored);
  if (cutOff) {
    for (auto& running : run.transfers) {
      if (!running.leaving) {
        Server::cutOff(running, "transfer stopped: the server is shutting down");
      }
    }
  }
  endWhenDone(run);
}

void Server::endWhenDone(Run& run) {
  if (!run.socket.is_open() && run.transfers.empty()) {
    run.guards.clear();  // every loop returns once it has no more work
  }
}

void Server::shutdown() {
  MutexLock lock(mu_);
  if (!run_) {
    return;
  }
  Run* run = run_.get();
  asio::post(run->strand, [run] { endRun(*run, false); });
  auto ended = runsEnded_;
  runEnded_.wait(lock.native(), [&]() REQUIRES(mu_) { return runsEnded_ != ended; });
}

void Server::stop() {
  MutexLock lock(mu_);
  stopped_ = true;
  if (run_) {
    Run* run = run_.get();
    asio::post(run->strand, [run] { endRun(*run, true); });
  }
}

std::uint16_t Server::port() const {
  MutexLock lock(mu_);
  return port_;
}

void Server::trouble(std::string_view text) const {
  if (handler_.trouble) {
    try {
      handler_.trouble(text);
    } catch (const std::exception&) {
      // Nowhere left to say it.
    }
  }
}

void Server::receiveNext(Run& run) {
  run.socket.async_receive_from(
      asio::buffer(run.buffer), run.sender,
      [this, &run](const asio::error_code& ec, std::size_t size) {
        if (ec == asio::error::operation_aborted || !run.socket.is_open()) {
          return;
        }
        // A failed receive (an ICMP report on some systems, a datagram
        // too long for the buffer) drops that datagram only.
        if (!ec) {
          try {
            handleDatagram(run, size);
          } catch (const std::exception& e) {
            trouble(fmt::format("file server: {}", e.what()));
          }
        }
        receiveNext(run);
      });
}

void Server::handleDatagram(Run& run, std::size_t size) {
  auto request = parseRequest(std::span(run.buffer).first(size));
  if (!request) {
    if (journal_) {
      journal_->countMalformed();
    }
    return;  // malformed or not a request: no answer, no message
  }
  if (request->opcode == Opcode::wrq) {
    refuseWrite(run, run.sender);
  } else {
    startTransfer(run, std::move(*request), run.sender);
  }
}

void Server::refuseWrite(Run& run, const udp::endpoint& client) {
  if (journal_) {
    journal_->countWriteRequest();
  }
  answerFromNewPort(run, client, makeError(kNoWriteRequests, kDefaultBlockSize));
}

void Server::answerFromNewPort(Run& run, const udp::endpoint& client,
                               const std::vector<std::uint8_t>& packet) {
  // From a port of its own, like every transfer.
  udp::socket socket(run.io);
  if (!openTransferPort(socket, client.protocol())) {
    asio::error_code ignored;
    socket.send_to(asio::buffer(packet), client, 0, ignored);
  }
}

void Server::startTransfer(Run& run, Request request, const udp::endpoint& client) {
  const std::optional<asio::ip::address> board = boardAddress();
  const bool fromBoard = board && *board == plainAddress(client.address());
  // The file first: a request refused costs its answer and its record, and no transfer, so that
  // requests for names that are not served take no room from those that are.
  std::expected<std::unique_ptr<Source>, Refusal> source = std::unexpected(Refusal{
      ErrorCode::fileNotFound, request.filename + ": not found", Error::plain("no read handler")});
  if (handler_.open) {
    source = handler_.open(request.filename);
  }
  if (!source) {
    const JournalEntry entry = record(request, client, fromBoard);
    answerFromNewPort(run, client,
                      makeError(source.error().toClient, kDefaultBlockSize, source.error().code));
    entry.finish(TransferEnd::refused, source.error().error.text());
    if (handler_.ended) {
      Outcome outcome;
      outcome.result = fail(source.error().error);
      outcome.client = plainAddress(client.address()).to_string();
      outcome.fromBoard = fromBoard;
      handler_.ended(request.filename, outcome);
    }
    return;
  }
  if (!makeRoom(run, client, fromBoard, board.has_value())) {
    refuseForCaps(run, request, client, fromBoard);
    return;
  }
  const JournalEntry entry = record(request, client, fromBoard);
  // On the loop with the fewest transfers; its end is told on the run's strand, where the list
  // is kept.
  std::vector<std::size_t> load(run.loops.size());
  for (const Running& r : run.transfers) {
    ++load[r.loop];
  }
  const auto chosen = static_cast<std::size_t>(std::ranges::min_element(load) - load.begin());
  asio::io_context* loop = run.loops[chosen].get();
  auto transfer = std::make_shared<ReadTransfer>(
      loop ? *loop : run.io, settings_, handler_, std::move(request), client, std::move(*source),
      entry, run.seeds(),
      [&run](ReadTransfer& ended) {
        asio::post(run.strand, [&run, ended = &ended] {
          std::erase_if(run.transfers, [&](const Running& r) { return r.transfer.get() == ended; });
          endWhenDone(run);
        });
      },
      fromBoard);
  run.transfers.push_back({transfer, chosen, false});
  asio::post(transfer->strand(), [transfer] { transfer->start(); });
}

bool Server::makeRoom(Run& run, const udp::endpoint& client, bool fromBoard, bool boardKnown) {
  const auto live = [](const Running& r) { return !r.leaving && !r.transfer->ended(); };
  const auto sameAddress = [&](const Running& r) {
    return live(r) && r.transfer->client().address() == client.address();
  };
  // Cuts `victim` off for the caps: its journal record and the crowding event.
  const auto crowdOut = [&](Running& victim, const char* why) {
    if (journal_) {
      journal_->crowded(plainAddress(victim.transfer->client().address()).to_string(),
                        Crowding::cutOff);
    }
    cutOff(victim, why, TransferEnd::crowdedOut);
  };
  const auto count = static_cast<std::size_t>(std::ranges::count_if(run.transfers, sameAddress));
  if (count >= settings_.maxTransfersPerAddress && count > 0) {
    if (!boardKnown) {
      // Every client alike: the address's oldest transfer gives way, without an ERROR packet, on
      // which a bootloader would give up for good.
      crowdOut(*std::ranges::find_if(run.transfers, sameAddress),
               "cut off: a newer request came from the same address");
    } else if (auto silent = std::ranges::find_if(run.transfers,
                                                  [&](const Running& r) {
                                                    return sameAddress(r) &&
                                                           !r.transfer->everAcknowledged();
                                                  });
               silent != run.transfers.end()) {
      crowdOut(*silent, "cut off: a newer request came from the same address");
    } else if (!fromBoard) {
      return false;
    }
    // The board's request is served beyond its address's cap.
  }
  if (static_cast<std::size_t>(std::ranges::count_if(run.transfers, live)) <
      settings_.maxTransfers) {
    return true;
  }
  if (!fromBoard) {
    return false;
  }
  // Room for the board: another address's transfer that has never been acknowledged, the oldest;
  // else the one whose last acknowledgement is oldest.
  const auto other = [&](const Running& r) {
    return live(r) &&
           plainAddress(r.transfer->client().address()) != plainAddress(client.address());
  };
  Running* victim = nullptr;
  for (Running& r : run.transfers) {
    if (!other(r)) {
      continue;
    }
    if (!r.transfer->everAcknowledged()) {
      victim = &r;
      break;
    }
    if (!victim || r.transfer->lastAcknowledgement() < victim->transfer->lastAcknowledgement()) {
      victim = &r;
    }
  }
  if (victim) {
    crowdOut(*victim, "cut off: room made for a request from the board");
  }
  return true;  // every transfer is the board's: served beyond the cap
}

void Server::refuseForCaps(Run& run, const Request& request, const udp::endpoint& client,
                           bool fromBoard) {
  // From the listening port, at no further cost. Error code 0: not "file not found".
  asio::error_code ignored;
  run.socket.send_to(
      asio::buffer(makeError(kTooManyTransfers, kDefaultBlockSize, ErrorCode::notDefined)), client,
      0, ignored);
  const std::string address = plainAddress(client.address()).to_string();
  if (journal_) {
    journal_->crowded(address, Crowding::refused);
  }
  if (handler_.ended) {
    Outcome outcome;
    outcome.result = fail(std::string(kTooManyTransfers));
    outcome.crowded = true;
    outcome.client = address;
    outcome.fromBoard = fromBoard;
    handler_.ended(request.filename, outcome);
  }
}

JournalEntry Server::record(const Request& request, const udp::endpoint& client, bool fromBoard) {
  if (!journal_) {
    return {};
  }
  TransferRecord r;
  r.clientAddress = client.address().to_string();
  r.clientPort = client.port();
  r.filename = request.filename;
  r.options.assign(request.options.begin(), request.options.end());
  r.requested = std::chrono::steady_clock::now();
  r.fromBoard = fromBoard;
  return {*journal_, journal_->begin(std::move(r))};
}

}  // namespace zel::fileserver
