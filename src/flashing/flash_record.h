// The flash record: what each region of the board's flash (flashing/flash_map.h) may hold, as
// far as what the board printed shows it.
//
// A region is as found, being written, or whole. "Being written" starts when an erase of the
// region is sent: from then on it may hold neither the old content nor the new one whole. It ends
// only when U-Boot refused the erase whole, or when a read-back of the region matched (for the
// environment: when the board name was saved there again). A Ctrl-C that reaches the board while
// it erases or copies cuts the work short, and an erase or a copy goes on running after a crash,
// a kill or a time-out of zelflash: none of those ends it.
//
// The flashing attempts own one record for the whole run and pass it to each attempt; it starts
// from the note an earlier run left for the board (flashing/flash_note.h). Every decision that
// depends on the flash reads it: whether the reset button may be asked for, whether the
// bootloader is written again from the prompt, and what the driver warns about at the end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace zel::flashing {

enum class Region { bootloader, environment, systemImage };

enum class RegionState {
  asFound,       // nothing the run saw says otherwise
  beingWritten,  // an erase was sent and not refused, and nothing has matched since
  whole,         // read back whole (the environment: saved again)
};

class FlashRecord {
 public:
  // Told of the record after every change, and before an erase goes out (eraseAhead): the note
  // for the next run and the warning of an interruption follow it.
  using Observer = std::function<void(const FlashRecord&)>;

  FlashRecord() = default;
  explicit FlashRecord(Observer observer) : observer_(std::move(observer)) {}

  // The note of an earlier run on this board says that the bootloader or the environment (or
  // both) was being written when that run ended. Tells no observer: nothing has changed.
  void startFromNote(bool bootloader, bool environment,
                     std::optional<std::uint32_t> bootloaderBefore = std::nullopt);

  RegionState state(Region r) const { return entry(r).state; }
  bool beingWritten(Region r) const { return state(r) == RegionState::beingWritten; }
  // Being written, and this run sent the erase (not only an earlier run's note says so).
  bool beingWrittenByThisRun(Region r) const { return beingWritten(r) && entry(r).byThisRun; }
  // This run wrote the bootloader and read it back whole.
  bool bootloaderReplaced() const { return bootloaderReplaced_; }

  // Just before an erase of `r` is sent: from here on it counts as sent.
  void eraseAhead(Region r);
  // The erase of `r` that eraseAhead announced was not sent after all, or U-Boot refused it
  // whole: the region is as it was before.
  void eraseNotDone(Region r);
  // The region read back whole, or, for the environment, the board name was saved there. For
  // the bootloader, `written`: this run wrote it.
  void whole(Region r, bool written = false);
  // A saveenv failed: the environment's sectors may already be erased.
  void environmentLost();
  // The bootloader region's CRC-32 (over the bootloader image's length) as read just before its
  // erase: kept in the note, so that a later read-back equal to it shows the region untouched.
  void readBeforeErase(std::uint32_t crc) { bootloaderBefore_ = crc; }
  std::optional<std::uint32_t> bootloaderBeforeErase() const { return bootloaderBefore_; }
  // The note was stale or another board's: the region read back as it was before the erase the
  // note speaks of. The bootloader is as found again.
  void noteDropped();
  // The region read back as cut (a sector erased where the image's is not): it holds no whole
  // content, as while being written, and this run writes it.
  void readBackCut(Region r);

 private:
  struct Entry {
    RegionState state = RegionState::asFound;
    bool byThisRun = false;
  };
  const Entry& entry(Region r) const { return entries_[static_cast<std::size_t>(r)]; }
  Entry& entry(Region r) { return entries_[static_cast<std::size_t>(r)]; }
  void changed() const {
    if (observer_) {
      observer_(*this);
    }
  }

  std::array<Entry, 3> entries_{};
  std::array<Entry, 3> beforeErase_{};  // each region as it was before its announced erase
  bool bootloaderReplaced_ = false;
  std::optional<std::uint32_t> bootloaderBefore_;
  Observer observer_;
};

// The fatal stop of a run that cannot go on while the bootloader region may be half-written.
// An interruption inside that window prints it after "Interrupted".
inline constexpr std::string_view kHalfWrittenStop =
    "The bootloader may be only half written: do NOT power off or reset the board, or it will not "
    "start again. Leave the board powered and its USB cable in; if the cable came out, plug it "
    "back in. Then run zelflash again; it will write the bootloader again from the board's "
    "prompt.";

// Said once on standard error, before the bootloader's erase, by a run that can keep no note for
// the next one.
inline constexpr std::string_view kNoNoteWarning =
    "zelflash can keep no note of this flash write for a later run: if this run is cut off, run "
    "zelflash again at once; never reset or power off the board.";

// Said after "Interrupted" when a run is interrupted while it writes the system image.
inline constexpr std::string_view kSystemImageCutWarning =
    "The system image is only partly written; the bootloader is whole. Run zelflash again to "
    "write the system image.";

// Said on standard error before the half-written stop when the board showed no prompt, even
// after a Ctrl-C.
inline constexpr std::string_view kSilentBoardAdvice =
    "The board shows no prompt: check its USB cable, then run zelflash again; if the board stays "
    "silent after that, its bootloader cannot be saved from here.";

// Said on standard error when the attempts end while the system image's region is being
// written.
inline constexpr std::string_view kSystemImagePartialWarning =
    "The system image may be only partly written: the board will stop at its bootloader instead "
    "of starting Linux until it is written again. Run zelflash again to write it.";

// Said on standard error when the attempts end with the environment being written: erased, and
// the board name not saved again.
inline constexpr std::string_view kEnvironmentErasedWarning =
    "The bootloader's saved settings may be erased: the board starts with its defaults and "
    "without its board name until zelflash saves it again. Run zelflash again to save it.";

}  // namespace zel::flashing
