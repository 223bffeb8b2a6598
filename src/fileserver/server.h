// Server: a read-only TFTP server. It answers read requests through its ReadHandler and refuses
// write requests. The listening port and the list of transfers live on the serving thread's
// io_context; the transfers run on a fixed pool of event loops, one io_context and one thread
// each (Settings::threads), the least busy one taken, each transfer a state machine on a strand
// of its own
// (read_transfer.h). Threads and descriptors do not grow with the requests.
//
// Order of calls: make the server, change its settings, then listen() and serve() (or
// listenAndServe(), which is both) on one thread; serve() blocks until shutdown() or stop() from
// another thread. A server may listen again after a shutdown, as the file server's start-up
// does. Only one run at a time. Every serve() must have returned before the server is destroyed.
//
// shutdown() closes the listening port, makes serve() return and waits until the transfers that
// run started have ended. stop() (and the destructor) closes the listening port and cuts the
// transfers off without an ERROR packet, for good: serve() returns at once, and a later listen()
// fails.
//
// A read request is first handed to the handler's open(), on the listening port's strand: a
// refused one gets its ERROR packet from a new port and its journal record, and is no transfer.
// Work is bounded: at most Settings::maxTransfers transfers at once and
// Settings::maxTransfersPerAddress from one client address.
//
// The board first. Until the board's address is known (setBoardAddress()), every client is
// served alike: a request over its address's cap cuts that address's oldest transfer off and is
// served; one over the cap in all gets ERROR 0 "too many transfers" from the listening port.
// Once it is known:
// - a request from the board's address is never refused, and the board's transfers are never cut
//   off for another address's request. Over the cap in all, it makes room: the oldest transfer of
//   another address that has had no acknowledgement is cut off, or if there is none, the one of
//   another address whose last acknowledgement is oldest;
// - over an address's own cap, only a transfer of that address that has never had an
//   acknowledgement is cut off (the oldest); if there is none, a request from another address is
//   refused with "too many transfers", and one from the board is served beyond its cap. The
//   board's real transfer has its acknowledgements within a round trip; a request that carries
//   the board's address falsely never gets one.
// A request refused for the caps, and a transfer cut off for them (TransferEnd::crowdedOut),
// are crowding events of the journal; the refused request gets no record of its own. Every
// transfer cut off gets no ERROR packet: a bootloader gives up on most for good.
//
// The driver tells the server the board's address, so the server is no longer independent of
// the update's state: the one thing it learns is that address.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>

#include "base/error.h"
#include "base/mutex.h"
#include "fileserver/journal.h"
#include "fileserver/packet.h"
#include "fileserver/transfer.h"

namespace zel::fileserver {

class ReadTransfer;

// The text of the ERROR packet that refuses a request beyond the server's transfers at once.
inline constexpr std::string_view kTooManyTransfers = "too many transfers";

class Server {
 public:
  explicit Server(ReadHandler handler, Settings settings = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening port on `address`: "host:port", the host a numeric IPv4 or IPv6 address
  // (IPv6 in brackets) or empty for all local addresses; port 0 lets the system choose. Fails
  // with the bind's text when the address cannot be served.
  [[nodiscard]] Result listen(const std::string& address);
  // Serves the port bound by listen() until shutdown() or stop(), then waits for the run's
  // transfers.
  [[nodiscard]] Result serve();
  [[nodiscard]] Result listenAndServe(const std::string& address);

  // Settings are changed before the first listen() only.
  void setTimeout(std::chrono::nanoseconds timeout) { settings_.timeout = timeout; }
  void setRetries(int retries) { settings_.retries = retries; }
  // Where every request and its transfer is recorded; none by default. The journal must outlive
  // the server.
  void setJournal(Journal* journal) { journal_ = journal; }

  // The board's address, numeric ("192.168.1.24"), once the update knows it, and each new one
  // after that; empty (or an address that does not parse) forgets it. Thread-safe, any time.
  void setBoardAddress(const std::string& address);

  void shutdown();
  void stop();

  // The listening port of the latest listen(); 0 before.
  std::uint16_t port() const;

 private:
  struct Running {
    std::shared_ptr<ReadTransfer> transfer;
    std::size_t loop = 0;  // the index of its event loop in Run::loops
    bool leaving = false;  // cut off, its end not yet in
  };
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  // One run: its io_context with the listening socket and the list of transfers, used on the
  // run's strand only (shutdown and stop post to it), and the event loops of its transfers.
  // The run ends once its port is closed and its list is empty: then the guards go.
  struct Run {
    asio::io_context io;
    asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io);
    std::vector<std::unique_ptr<asio::io_context>> loops;  // before the transfers, which use them
    std::vector<WorkGuard> guards;
    asio::ip::udp::socket socket{strand};
    // One byte more than the largest request, so that a longer one is seen and dropped.
    std::array<std::uint8_t, kMaxRequestSize + 1> buffer{};
    asio::ip::udp::endpoint sender;
    // Oldest first.
    std::list<Running> transfers;
    std::mt19937_64 seeds{std::random_device{}()};
  };
  // Runs `io` on this thread until it has no more work.
  void runLoop(asio::io_context& io);
  // Ends the run when its port is closed and its last transfer has ended.
  static void endWhenDone(Run& run);

  void receiveNext(Run& run);
  void handleDatagram(Run& run, std::size_t size);
  void refuseWrite(Run& run, const asio::ip::udp::endpoint& client);
  static void answerFromNewPort(Run& run, const asio::ip::udp::endpoint& client,
                                const std::vector<std::uint8_t>& packet);
  void startTransfer(Run& run, Request request, const asio::ip::udp::endpoint& client);
  // Closes the listening socket and, when `cutOff`, cuts every transfer off.
  static void endRun(Run& run, bool cutOff);
  static void cutOff(Running& running, std::string why, TransferEnd end = TransferEnd::cutOff);
  // Makes room under the caps for a request from `client` (see the top), cutting a transfer off
  // where the rules allow; false when the request is to be refused.
  bool makeRoom(Run& run, const asio::ip::udp::endpoint& client, bool fromBoard, bool boardKnown);
  // Refuses a request for the caps: its ERROR packet, the journal's crowding event, the handler.
  void refuseForCaps(Run& run, const Request& request, const asio::ip::udp::endpoint& client,
                     bool fromBoard);
  // The board's address when it is known.
  std::optional<asio::ip::address> boardAddress() const;
  // A new journal record for `request`; an entry of no journal when the server has none.
  JournalEntry record(const Request& request, const asio::ip::udp::endpoint& client,
                      bool fromBoard);
  void trouble(std::string_view text) const;

  // Constant once the first run has started.
  const ReadHandler handler_;
  Settings settings_;
  Journal* journal_ = nullptr;  // thread-safe itself

  mutable Mutex boardMu_;
  std::optional<asio::ip::address> board_ GUARDED_BY(boardMu_);

  mutable Mutex mu_;
  std::condition_variable runEnded_;
  std::unique_ptr<Run> run_ GUARDED_BY(mu_);
  std::uint64_t runsEnded_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::uint16_t port_ GUARDED_BY(mu_) = 0;
};

}  // namespace zel::fileserver
