// Server: a read-only TFTP server. It answers read requests through its ReadHandler, refuses
// write requests, and runs each transfer in a thread of its own (read_transfer.h).
//
// Order of calls: make the server, change its settings, then listen() and serve() (or
// listenAndServe(), which is both) on one thread; serve() blocks until shutdown() from another
// thread. A server may listen again after a shutdown, as the file server's start-up does. Only
// one run at a time. Every serve() must have returned before the server is destroyed.
//
// shutdown() closes the listening port, makes serve() return and waits until the transfers that
// run started have ended. stop() (and the destructor) closes the listening port and cuts the
// transfers off without waiting, for good: a later listen() fails.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "base/error.h"
#include "base/mutex.h"
#include "fileserver/journal.h"
#include "fileserver/packet.h"
#include "fileserver/transfer.h"

namespace zel::fileserver {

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

  void shutdown();
  void stop();

  // The listening port of the latest listen(); 0 before.
  std::uint16_t port() const;

 private:
  // The listening socket of one run, used by the serving thread only (shutdown posts to it).
  struct Run {
    asio::io_context io;
    asio::ip::udp::socket socket{io};
    // One byte more than the largest request, so that a longer one is seen and dropped.
    std::array<std::uint8_t, kMaxRequestSize + 1> buffer{};
    asio::ip::udp::endpoint sender;
  };
  struct Transfer {
    std::stop_source stop;  // a copy of the thread's, for stop() from other threads
    std::atomic<bool> done = false;
    std::jthread thread;
  };

  void receiveNext(Run& run);
  void handleDatagram(Run& run, std::size_t size);
  void refuseWrite(Run& run, const Request& request, const asio::ip::udp::endpoint& client);
  void startTransfer(Request request, const asio::ip::udp::endpoint& client);
  // A new journal record for `request`; an entry of no journal when the server has none.
  JournalEntry record(const Request& request, const asio::ip::udp::endpoint& client);
  // Joins and forgets finished transfers.
  void reapFinished() REQUIRES(mu_);
  // Joins the transfers' threads once the run's io_context has returned; mu_ not held.
  void joinTransfers() NO_THREAD_SAFETY_ANALYSIS;

  // Constant once the first run has started.
  const ReadHandler handler_;
  Settings settings_;
  Journal* journal_ = nullptr;  // thread-safe itself

  // State below is protected by mu_. The transfers' threads are joined by the serving thread
  // at the end of a run, and by the destructor.
  mutable Mutex mu_;
  std::condition_variable runEnded_;
  std::unique_ptr<Run> run_ GUARDED_BY(mu_);
  std::uint64_t runsEnded_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::uint16_t port_ GUARDED_BY(mu_) = 0;
  std::list<Transfer> transfers_ GUARDED_BY(mu_);
};

}  // namespace zel::fileserver
