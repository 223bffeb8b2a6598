/*
 * Keeps a bounded log of requests in rising sequence order, with one mutex over all of its state.
 * begin() hands out a number, and later updates look their record up by it, doing nothing once it
 * is gone. Crowding events go to a second bounded queue, which holds indexes into an address table
 * instead of the addresses. Readers get copies, so what they hold never changes under them.
 */
#include "fileserver/journal.h"

#include <algorithm>
#include <cstdint>

namespace zel::fileserver {

std::size_t Journal::begin(TransferRecord request) {
  MutexLock lock(mu_);
  request.lastProgress = request.requested;
  records_.push_back({next_, std::move(request)});
  // The new record is already a candidate here: when the journal is full of the board's records,
  // another client's request is dropped at once, yet its number is still used up and returned.
  while (records_.size() > maxRecords_) {
    dropOne();
  }
  return next_++;
}

void Journal::dropOne() {
  auto victim = std::ranges::find_if(records_, [](const Kept& k) { return !k.record.fromBoard; });
  if (victim == records_.end()) {
    victim = std::ranges::find_if(records_, [](const Kept& k) {
      // A board transfer still running is passed over even without an acknowledgement; only the
      // fallback to the oldest record can take it.
      return k.record.acknowledged == 0 && k.record.end != TransferEnd::running;
    });
  }
  if (victim == records_.end()) {
    victim = records_.begin();
  }
  records_.erase(victim);
  ++counts_.dropped;
}

TransferRecord* Journal::find(std::size_t seq) {
  // Dropped records leave gaps, so a number is no index; the search may land on the next higher
  // one, hence the check below.
  auto it = std::ranges::lower_bound(records_, seq, {}, &Kept::seq);
  if (it == records_.end() || it->seq != seq) {
    return nullptr;
  }
  return &it->record;
}

void Journal::setSize(std::size_t seq, std::int64_t size) {
  MutexLock lock(mu_);
  if (auto* record = find(seq)) {
    record->size = size;
  }
}

void Journal::acknowledged(std::size_t seq, std::int64_t bytes) {
  MutexLock lock(mu_);
  if (auto* record = find(seq)) {
    record->acknowledged = bytes;
    record->lastProgress = std::chrono::steady_clock::now();
  }
}

void Journal::timedOutOnce(std::size_t seq) {
  MutexLock lock(mu_);
  if (auto* record = find(seq)) {
    ++record->timeouts;
  }
}

void Journal::finish(std::size_t seq, TransferEnd end, std::string why) {
  MutexLock lock(mu_);
  if (auto* record = find(seq)) {
    record->end = end;
    record->why = std::move(why);
  }
}

void Journal::countWriteRequest() {
  MutexLock lock(mu_);
  ++counts_.writeRequests;
}

void Journal::countMalformed() {
  MutexLock lock(mu_);
  ++counts_.malformed;
}

void Journal::crowded(const std::string& address, Crowding how) {
  MutexLock lock(mu_);
  ++counts_.crowded;
  auto known = std::ranges::find(crowdingAddresses_, address);
  if (known == crowdingAddresses_.end()) {
    // The last slot, once reached, is every further address's.
    if (crowdingAddresses_.size() + 1 < kMaxCrowdingAddresses) {
      crowdingAddresses_.push_back(address);
    } else if (crowdingAddresses_.size() + 1 == kMaxCrowdingAddresses) {
      crowdingAddresses_.emplace_back(kOtherAddresses);
    }
    // With a ceiling of 4096, the first 4095 addresses get entries of their own and the next one
    // adds the shared entry; after that nothing is added and the last entry serves.
    known = crowdingAddresses_.end() - 1;
  }
  // Entries are never removed from the table, so the indexes in queued events stay valid.
  const auto index = static_cast<std::uint32_t>(known - crowdingAddresses_.begin());
  // The time under the lock, so that the events stay in order.
  crowding_.push_back({std::chrono::steady_clock::now(), index, how});
  if (crowding_.size() > kMaxCrowdingEvents) {
    crowding_.pop_front();
  }
}

std::size_t Journal::mark() const {
  MutexLock lock(mu_);
  return next_;
}

std::vector<TransferRecord> Journal::since(std::size_t from) const {
  MutexLock lock(mu_);
  std::vector<TransferRecord> copies;
  for (auto it = std::ranges::lower_bound(records_, from, {}, &Kept::seq); it != records_.end();
       ++it) {
    copies.push_back(it->record);
  }
  return copies;
}

JournalCounts Journal::counts() const {
  MutexLock lock(mu_);
  return counts_;
}

std::vector<CrowdCount> Journal::crowdingSince(std::chrono::steady_clock::time_point from) const {
  MutexLock lock(mu_);
  std::vector<CrowdCount> counts;
  // Maps an address index to its row in the result, SIZE_MAX meaning none yet: events of addresses
  // 5, 2, 5 give row 0 to 5 and row 1 to 2.
  std::vector<std::size_t> slot(crowdingAddresses_.size(), SIZE_MAX);
  auto it = std::ranges::lower_bound(crowding_, from, {}, &CrowdingEvent::at);
  for (; it != crowding_.end(); ++it) {
    if (slot[it->address] == SIZE_MAX) {
      slot[it->address] = counts.size();
      counts.push_back({crowdingAddresses_[it->address]});
    }
    CrowdCount& c = counts[slot[it->address]];
    ++(it->how == Crowding::refused ? c.refused : c.cutOff);
  }
  return counts;
}

}  // namespace zel::fileserver
