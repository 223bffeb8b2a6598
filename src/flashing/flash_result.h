// What one flashing attempt ends with: its error and where it failed, for the attempts that
// follow and for the hints (flashing/diagnosis.h). What it leaves in the flash is not here but in
// the run's flash record (flashing/flash_record.h).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "flashing/flash_settings.h"

namespace zel::flashing {

// The steps of an attempt whose failure the hints judge; every other failure is `other`.
enum class FlashStep {
  other,
  ping,                // the address set-up's ping of the server address
  bootloaderDownload,  // the bootloader image's tftp and its "Bytes transferred" check
  systemDownload,      // the system image's tftp and its check
};

// Where an attempt failed: the step, when its batch began, whether the step ran out of time (and
// not, say, out of console), the addresses in use there (an address set-up may have moved them
// on), for a download its image, and the board's own line when U-Boot stated the error itself
// (the step then ended at once).
struct FailedStep {
  FlashStep step = FlashStep::other;
  std::chrono::steady_clock::time_point started;
  bool timedOut = false;
  std::string serverIp;
  std::string boardIp;
  ImageFile image;
  std::string boardLine;
};

// The outcome of one attempt. Success: no error, and `output` is the text gathered by the last
// expectation of the system-image write (the reset into the new system). Failure: the error of
// the failing step (the expect engine's, unchanged, or one that quotes the board's own line) and
// the text that step gathered (empty when the autoboot stop or the prompt check failed); `failed`
// says where, for the hints. `noAddressLeft`: an address set-up failed and discovery found no
// other address of the host, so no attempt can follow. `promptName`: the bootloader's prompt
// name the board was last seen waiting at, when known. `consoleSilent`: the console did not
// answer at that prompt, so no attempt can follow.
struct FlashResult {
  std::string output;
  std::optional<Error> err;
  FailedStep failed;
  bool noAddressLeft = false;
  std::string promptName;
  bool consoleSilent = false;

  bool ok() const { return !err; }
};

}  // namespace zel::flashing
