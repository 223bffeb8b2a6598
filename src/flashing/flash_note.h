// The note of a flash write that has not ended, for the next run on the same board.
//
// A run can be killed or crash in the middle of an erase, so it cannot leave what it knows at its
// end. Before any erase of the bootloader or the environment it writes a small note, flushed to
// the disk, in the user's data folder (not beside the program, which may be read-only, and not in
// the temporary folder, which gets cleaned): the board's USB serial number and which of the two
// regions are being written or erased. The note goes once neither is: the bootloader read back
// whole (or, where no read-back is possible, its countdown seen after the reset), the board name
// saved in the environment again. The next run on that board starts its flash record from it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "flashing/flash_record.h"

namespace zel::flashing {

class FlashNote {
 public:
  // The note of the board with the USB serial number `serialNumber`, in `folder`, in a file
  // named after the serial number's bytes (one file for each serial number). Without a folder, or
  // for a board with an empty serial number (which many boards would share) or one longer than a
  // file name can carry (over 64 bytes), there is no note: read() finds none and keep() keeps
  // none.
  FlashNote(std::filesystem::path folder, std::string serialNumber);

  // The record as the note leaves it: the regions it says are being written, from an earlier
  // run. A record with everything as found when there is no note for this board.
  [[nodiscard]] FlashRecord read(FlashRecord::Observer observer = {}) const;

  // Brings the note in line with `record`: written and flushed when the bootloader or the
  // environment is being written, removed when neither is. Writes only when its text changes.
  [[nodiscard]] Result keep(const FlashRecord& record);

  // The note's file; empty when there is no note.
  std::filesystem::path path() const;

 private:
  std::filesystem::path folder_;
  std::string serialNumber_;
  std::optional<std::string> kept_;  // the text last written ("" once removed); unset: unknown
};

}  // namespace zel::flashing
