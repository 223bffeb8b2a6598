// Journal: what the file server saw during an update, request by request: who asked for what,
// how far each transfer came and how it ended. The flashing attempts read it to say why a step
// failed ("the server heard no request at all"), the progress line to show a download's bytes.
//
// Thread-safe: the server's transfer threads write it, any thread reads snapshots of it. Records
// are only ever added and updated, never removed, so a count taken by mark() stays a valid
// start for since().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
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
};

struct TransferRecord {
  // The request.
  std::string clientAddress;  // numeric, as the packet came ("127.0.0.1", "::ffff:10.0.0.5")
  std::uint16_t clientPort = 0;
  std::string filename;
  // As the server took them: by name, a repeated name with its last value.
  std::vector<std::pair<std::string, std::string>> options;
  std::chrono::steady_clock::time_point requested;

  // The transfer. size stays -1 while the file is unknown (and for a refused request).
  std::int64_t size = -1;
  std::int64_t acknowledged = 0;  // data bytes the client has acknowledged
  int timeouts = 0;               // waits for an acknowledgement that ran out
  std::chrono::steady_clock::time_point lastProgress;

  TransferEnd end = TransferEnd::running;
  std::string why;  // the failure's text, for every end but running and done
};

class Journal {
 public:
  // A new record for a request; returns its index.
  std::size_t begin(TransferRecord request);
  // Updates of record `index`.
  void setSize(std::size_t index, std::int64_t size);
  void acknowledged(std::size_t index, std::int64_t bytes);
  void timedOutOnce(std::size_t index);
  void finish(std::size_t index, TransferEnd end, std::string why = "");

  // The number of records so far: since(mark()) later holds only what came after.
  std::size_t mark() const;
  // Copies of the records from index `from` on.
  std::vector<TransferRecord> since(std::size_t from) const;

 private:
  mutable Mutex mu_;
  std::vector<TransferRecord> records_ GUARDED_BY(mu_);
};

// One record of a journal as the transfer that fills it holds it: the journal and the index. A
// default-made entry belongs to no journal and does nothing. The journal must outlive it.
class JournalEntry {
 public:
  JournalEntry() = default;
  JournalEntry(Journal& journal, std::size_t index) : journal_(&journal), index_(index) {}

  void setSize(std::int64_t size) const {
    if (journal_) {
      journal_->setSize(index_, size);
    }
  }
  void acknowledged(std::int64_t bytes) const {
    if (journal_) {
      journal_->acknowledged(index_, bytes);
    }
  }
  void timedOutOnce() const {
    if (journal_) {
      journal_->timedOutOnce(index_);
    }
  }
  void finish(TransferEnd end, std::string why = "") const {
    if (journal_) {
      journal_->finish(index_, end, std::move(why));
    }
  }

 private:
  Journal* journal_ = nullptr;
  std::size_t index_ = 0;
};

}  // namespace zel::fileserver
