#include "flashing/bootloader.h"

#include <chrono>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "flashing/dialogue.h"
#include "flashing/flash.h"
#include "flashing/installed_bootloader.h"

namespace zel::flashing {
namespace {

// The word that stops the installed bootloader's countdown: the one named by the first banner in
// `gathered` that names a word ("stop with '...'" or "type '...' to enter u-boot console"), else
// the image's own stop string.
std::string installedStopWord(std::string_view gathered) {
  static const RE2 banner(kAutobootPattern);
  re2::StringPiece rest(gathered.data(), gathered.size());
  std::string stopWith;
  std::string typeWord;
  while (RE2::FindAndConsume(&rest, banner, nullptr, &stopWith, &typeWord)) {
    if (!typeWord.empty()) {
      return typeWord;
    }
    if (!stopWith.empty()) {
      return stopWith;
    }
  }
  return std::string(kStopString);
}

// The record after a batch that ran a saveenv: the environment is whole once it passed, and
// being written when U-Boot said that it failed (its sectors may be erased already).
void afterSave(Dialogue& d, const TableResult& saved) {
  if (saved.ok()) {
    d.record.whole(Region::environment);
  } else if (saved.answered && saved.command == "saveenv") {
    d.record.environmentLost();
  }
}

}  // namespace

FlashResult replaceBootloader(Dialogue& d) {
  d.host.out.line("Flashing Bootloader");
  const std::string oldPrompt = d.promptName + ">";
  if (FlashResult setUp = setUpAddresses(d, oldPrompt); !setUp.ok()) {
    return setUp;
  }
  d.host.pace.sleep(kBeforeBootloaderPause);

  // The download check comes before the erase: a download of any other size stops the batch
  // with the old bootloader still in place.
  const BatchTable writeTable = bootloaderWriteBatch(d.map, oldPrompt, d.ctx.bootloaderFirmware);
  const auto writeStarted = std::chrono::steady_clock::now();
  const TableResult write = runBatch(d, writeTable);
  if (!write.ok()) {
    return {lastOutput(write), write.err,
            failedStep(d, writeTable, write, writeStarted, "tftp ", FlashStep::bootloaderDownload)};
  }
  const ImageFile& image = d.ctx.bootloaderFirmware;
  bool same = false;
  if (FlashResult checked =
          checkWrite(d, bootloaderCheckBatch(d.map, oldPrompt, image), image, "bootloader", &same);
      !checked.ok()) {
    return checked;
  }
  if (same) {
    d.record.whole(Region::bootloader, true);
  }
  return finishReplacement(d);
}

FlashResult finishReplacement(Dialogue& d) {
  if (const TableResult erased = runBatch(d, environmentEraseBatch(d.map)); !erased.ok()) {
    return failedWith(erased);
  }
  d.host.pace.sleep(kAfterBootloaderResetPause);

  // The word comes from whatever the countdown's expectation gathered: the banner since the
  // reset, and the rest of the countdown's line as far as it had come.
  const TableResult countdown = runBatch(d, installedCountdownBatch());
  if (!countdown.ok()) {
    return failedWith(countdown);
  }
  // The new bootloader runs from the flash: a write that could not be read back was whole.
  if (d.record.beingWritten(Region::bootloader)) {
    d.record.whole(Region::bootloader, true);
  }
  const TableResult installed = runBatch(
      d,
      installedBootloaderBatch(d.map, installedStopWord(lastOutput(countdown)), d.ctx.targetBoard));
  afterSave(d, installed);
  if (!installed.ok()) {
    return failedWith(installed);
  }
  d.promptName = std::string(kInstalledPromptName);
  return {};
}

FlashResult saveBoardName(Dialogue& d) {
  const TableResult saved = runBatch(d, boardNameBatch(d.map, d.ctx.targetBoard));
  afterSave(d, saved);
  return saved.ok() ? FlashResult{} : failedWith(saved);
}

}  // namespace zel::flashing
