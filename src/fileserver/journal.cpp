#include "fileserver/journal.h"

namespace zel::fileserver {

std::size_t Journal::begin(TransferRecord request) {
  MutexLock lock(mu_);
  request.lastProgress = request.requested;
  records_.push_back(std::move(request));
  while (records_.size() > maxRecords_) {
    records_.pop_front();
    ++first_;
    ++counts_.dropped;
  }
  return first_ + records_.size() - 1;
}

TransferRecord* Journal::find(std::size_t seq) {
  if (seq < first_ || seq - first_ >= records_.size()) {
    return nullptr;
  }
  return &records_[seq - first_];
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

std::size_t Journal::mark() const {
  MutexLock lock(mu_);
  return first_ + records_.size();
}

std::vector<TransferRecord> Journal::since(std::size_t from) const {
  MutexLock lock(mu_);
  const std::size_t skip = from > first_ ? from - first_ : 0;
  if (skip >= records_.size()) {
    return {};
  }
  return {records_.begin() + static_cast<std::ptrdiff_t>(skip), records_.end()};
}

JournalCounts Journal::counts() const {
  MutexLock lock(mu_);
  return counts_;
}

}  // namespace zel::fileserver
