/*
 * Keeps the records in one vector and uses positions in it as handles: begin() appends and returns
 * an index, the update methods reach that record through it, and since() copies a tail that starts
 * at an earlier mark().
 */
#include "fileserver/journal.h"

namespace zel::fileserver {

std::size_t Journal::begin(TransferRecord request) {
  MutexLock lock(mu_);
  request.lastProgress = request.requested;
  records_.push_back(std::move(request));
  // Read under the same lock as the push_back, so two requests beginning at once get different
  // indexes.
  return records_.size() - 1;
}

void Journal::setSize(std::size_t index, std::int64_t size) {
  MutexLock lock(mu_);
  records_.at(index).size = size;
}

void Journal::acknowledged(std::size_t index, std::int64_t bytes) {
  MutexLock lock(mu_);
  auto& record = records_.at(index);
  // A running total that replaces the old one, not an increment.
  record.acknowledged = bytes;
  record.lastProgress = std::chrono::steady_clock::now();
}

void Journal::timedOutOnce(std::size_t index) {
  MutexLock lock(mu_);
  ++records_.at(index).timeouts;
}

void Journal::finish(std::size_t index, TransferEnd end, std::string why) {
  MutexLock lock(mu_);
  auto& record = records_.at(index);
  record.end = end;
  record.why = std::move(why);
}

std::size_t Journal::mark() const {
  MutexLock lock(mu_);
  return records_.size();
}

std::vector<TransferRecord> Journal::since(std::size_t from) const {
  MutexLock lock(mu_);
  if (from >= records_.size()) {
    return {};
  }
  return {records_.begin() + static_cast<std::ptrdiff_t>(from), records_.end()};
}

}  // namespace zel::fileserver
