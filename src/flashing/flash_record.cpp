/*
 * Applies the state changes of the flash regions. Each change except the one from a note sets its
 * fields first and calls changed() last, so the observer sees the new state whole.
 */
#include "flashing/flash_record.h"

namespace zel::flashing {

void FlashRecord::startFromNote(bool bootloader, bool environment,
                                std::optional<std::uint32_t> bootloaderBefore) {
  if (bootloader) {
    entry(Region::bootloader) = {RegionState::beingWritten, false};
    bootloaderBefore_ = bootloaderBefore;
  }
  if (environment) {
    entry(Region::environment) = {RegionState::beingWritten, false};
  }
}

void FlashRecord::eraseAhead(Region r) {
  // After an earlier erase that never ended, this saves beingWritten, so a refused second erase
  // puts the region back to beingWritten, not to asFound.
  beforeErase_[static_cast<std::size_t>(r)] = entry(r);
  entry(r) = {RegionState::beingWritten, true};
  changed();
}

void FlashRecord::eraseNotDone(Region r) {
  entry(r) = beforeErase_[static_cast<std::size_t>(r)];
  changed();
}

void FlashRecord::whole(Region r, bool written) {
  entry(r) = {RegionState::whole, true};
  if (r == Region::bootloader && written) {
    // Nothing clears this flag again, not even a later erase.
    bootloaderReplaced_ = true;
  }
  changed();
}

void FlashRecord::readBackCut(Region r) {
  entry(r) = {RegionState::beingWritten, true};
  changed();
}

void FlashRecord::noteDropped() {
  entry(Region::bootloader) = {RegionState::asFound, false};
  bootloaderBefore_.reset();
  changed();
}

void FlashRecord::environmentLost() {
  entry(Region::environment) = {RegionState::beingWritten, true};
  changed();
}

}  // namespace zel::flashing
