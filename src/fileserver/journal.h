// Journal: what the file server saw during an update, request by request: who asked for what,
// how far each transfer came and how it ended. The flashing attempts read it to say why a step
// failed ("the server heard no request at all"), the progress line to show a download's bytes.
//
// Thread-safe: the server writes it, any thread reads snapshots of it. Each record has a sequence
// number, counted from 0 in the order of the requests. The journal holds at most kMaxRecords of
// them: a new record past that drops the oldest record that is not the board's (fromBoard), else
// the oldest of the board's that never had an acknowledgement, else the oldest; counts().dropped
// counts what went. So a flood of other requests never pushes the board's own records out. An
// update of a record that was dropped is ignored. A number taken by mark() stays a valid start
// for since(): it names the same place in the sequence however many records were dropped
// meanwhile.
//
// Write requests and malformed datagrams get no record: only their counts are kept, so that a
// flood of them costs no memory. Requests refused and transfers cut off for the server's caps on
// transfers (fileserver/server.h) are a kind of record of their own: crowding events, each the
// time and the client's address, of which crowdingSince() gives the counts per address. At most
// kMaxCrowdingEvents of them are kept (the oldest go), and at most kMaxCrowdingAddresses
// addresses told apart: the events of further addresses count under kOtherAddresses.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace zel::fileserver {

// How a transfer ended, or that it has not yet.
enum class TransferEnd {
  running,      // still sending
  done,         // the whole file sent and acknowledged
  refused,      // no file sent: a name refused, a file missing or unreadable (why says which)
  clientError,  // the client sent an ERROR packet (why holds its text)
  timedOut,     // the client stopped acknowledging: every send of a packet went unanswered
  failed,       // another failure on our side (why says which)
  cutOff,       // the server went away with the program
  crowdedOut,   // cut off to make room under the caps on transfers (why says for whom)
};

// How a request was crowded out under the caps on transfers.
enum class Crowding {
  refused,  // refused with "too many transfers"
  cutOff,   // its transfer cut off to make room for another
};

// The crowding events of one client address.
struct CrowdCount {
  std::string address;  // as a record's clientAddress, or kOtherAddresses
  std::uint64_t refused = 0;
  std::uint64_t cutOff = 0;
};

// The address under which the crowding events beyond the addresses told apart count.
inline constexpr std::string_view kOtherAddresses = "other addresses";

struct TransferRecord {
  // The request.
  std::string clientAddress;  // numeric, as the packet came ("127.0.0.1", "::ffff:10.0.0.5")
  std::uint16_t clientPort = 0;
  std::string filename;
  // As the server took them: by name, a repeated name with its last value.
  std::vector<std::pair<std::string, std::string>> options;
  std::chrono::steady_clock::time_point requested;
  // It came from the board's address, as the driver told the server (Server::setBoardAddress).
  bool fromBoard = false;

  // The transfer. size stays -1 while the file is unknown (and for a refused request).
  std::int64_t size = -1;
  std::int64_t acknowledged = 0;  // data bytes the client has acknowledged
  int timeouts = 0;               // waits for an acknowledgement that ran out
  std::chrono::steady_clock::time_point lastProgress;

  TransferEnd end = TransferEnd::running;
  std::string why;  // the failure's text, for every end but running and done
};

// What the journal counts rather than records.
struct JournalCounts {
  std::uint64_t dropped = 0;        // records dropped to stay within the ceiling
  std::uint64_t writeRequests = 0;  // write requests, each refused
  std::uint64_t malformed = 0;      // datagrams at the listening port that were not a request
  std::uint64_t crowded = 0;        // crowding events, all of them (kept or not)
};

class Journal {
 public:
  // The ceiling on the records kept. A board fetches a few files per attempt and asks again a
  // few times per file; this leaves room for hundreds of attempts.
  static constexpr std::size_t kMaxRecords = 1000;
  // A flood renewed every few seconds through a whole update stays well inside these.
  static constexpr std::size_t kMaxCrowdingEvents = 65536;
  static constexpr std::size_t kMaxCrowdingAddresses = 4096;

  explicit Journal(std::size_t maxRecords = kMaxRecords) : maxRecords_(maxRecords) {}

  // A new record for a request; returns its sequence number.
  std::size_t begin(TransferRecord request);
  // Updates of record `seq`; nothing when it was dropped.
  void setSize(std::size_t seq, std::int64_t size);
  void acknowledged(std::size_t seq, std::int64_t bytes);
  void timedOutOnce(std::size_t seq);
  void finish(std::size_t seq, TransferEnd end, std::string why = "");

  void countWriteRequest();
  void countMalformed();
  // A crowding event for `address`, now.
  void crowded(const std::string& address, Crowding how);

  // The sequence number of the next record: since(mark()) later holds only what came after.
  std::size_t mark() const;
  // Copies of the records kept whose sequence number is `from` or more, in order.
  std::vector<TransferRecord> since(std::size_t from) const;
  JournalCounts counts() const;
  // The crowding events at `from` or later, counted per address in the order each address was
  // first crowded out; addresses without such events are left out.
  std::vector<CrowdCount> crowdingSince(std::chrono::steady_clock::time_point from) const;

 private:
  struct Kept {
    std::size_t seq = 0;
    TransferRecord record;
  };
  struct CrowdingEvent {
    std::chrono::steady_clock::time_point at;
    std::uint32_t address = 0;  // an index into crowdingAddresses_
    Crowding how = Crowding::refused;
  };
  // The record `seq`, or null when it was dropped (or never made).
  TransferRecord* find(std::size_t seq) REQUIRES(mu_);
  // Drops one record to make room (the order in the contract above).
  void dropOne() REQUIRES(mu_);

  const std::size_t maxRecords_;
  mutable Mutex mu_;
  std::deque<Kept> records_ GUARDED_BY(mu_);  // by sequence number, rising
  std::size_t next_ GUARDED_BY(mu_) = 0;      // the sequence number of the next record
  JournalCounts counts_ GUARDED_BY(mu_);
  std::deque<CrowdingEvent> crowding_ GUARDED_BY(mu_);
  std::vector<std::string> crowdingAddresses_ GUARDED_BY(mu_);
};

// One record of a journal as the transfer that fills it holds it: the journal and the sequence
// number. A
// default-made entry belongs to no journal and does nothing. The journal must outlive it.
class JournalEntry {
 public:
  JournalEntry() = default;
  JournalEntry(Journal& journal, std::size_t seq) : journal_(&journal), seq_(seq) {}

  void setSize(std::int64_t size) const {
    if (journal_) {
      journal_->setSize(seq_, size);
    }
  }
  void acknowledged(std::int64_t bytes) const {
    if (journal_) {
      journal_->acknowledged(seq_, bytes);
    }
  }
  void timedOutOnce() const {
    if (journal_) {
      journal_->timedOutOnce(seq_);
    }
  }
  void finish(TransferEnd end, std::string why = "") const {
    if (journal_) {
      journal_->finish(seq_, end, std::move(why));
    }
  }

 private:
  Journal* journal_ = nullptr;
  std::size_t seq_ = 0;
};

}  // namespace zel::fileserver
