#include "flashing/bootloader.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "flashing/dialogue.h"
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

}  // namespace

FlashResult replaceBootloader(Dialogue& d) {
  d.host.out.line("Flashing Bootloader");
  const std::string oldPrompt = d.promptName + ">";
  if (FlashResult setUp = setUpAddresses(d, oldPrompt); !setUp.ok()) {
    return setUp;
  }
  d.host.pace.sleep(kBeforeBootloaderPause);

  // The download check comes before the first erase: a download of any other size stops the
  // batch with the old bootloader still in place.
  const BatchTable writeTable = bootloaderWriteBatch(d.map, oldPrompt, d.ctx.bootloaderFirmware);
  const auto writeStarted = std::chrono::steady_clock::now();
  const expect::BatchResult write = runBatch(d, writeTable);
  if (!write.ok()) {
    // From the erase's send on the region may hold neither bootloader whole; the one running
    // from the board's memory is then the only one left.
    d.halfWritten =
        d.halfWritten || eraseSent(writeTable, write, {FlashWork::Kind::erase, kBootloaderPart});
    return {lastOutput(write), write.err,
            failedStep(d, writeTable, write, writeStarted, "tftp ", FlashStep::bootloaderDownload)};
  }
  // Nothing resets the board before the copy has been read back whole.
  d.halfWritten = true;
  const ImageFile& image = d.ctx.bootloaderFirmware;
  if (FlashResult checked = checkWrite(d, bootloaderCheckBatch(d.map, image), image, "bootloader");
      !checked.ok()) {
    return checked;
  }
  d.halfWritten = false;
  d.environmentLost = false;  // the installed bootloader's set-up below saves the name
  const BatchTable eraseTable = environmentEraseBatch(d.map);
  if (const expect::BatchResult erased = runBatch(d, eraseTable); !erased.ok()) {
    if (eraseSent(eraseTable, erased, {FlashWork::Kind::erase, kEnvironmentPart})) {
      d.environmentErased = true;
    }
    return {lastOutput(erased), erased.err};
  }
  d.environmentErased = true;
  d.host.pace.sleep(kAfterBootloaderResetPause);

  // The word comes from whatever the countdown's expectation gathered: the banner since the
  // reset, and the rest of the countdown's line as far as it had come.
  const expect::BatchResult countdown = runBatch(d, installedCountdownBatch());
  if (!countdown.ok()) {
    return {lastOutput(countdown), countdown.err};
  }
  const expect::BatchResult installed = runBatch(
      d,
      installedBootloaderBatch(d.map, installedStopWord(lastOutput(countdown)), d.ctx.targetBoard));
  if (!installed.ok()) {
    return {lastOutput(installed), installed.err};
  }
  d.environmentErased = false;
  d.promptName = std::string(kInstalledPromptName);
  return {};
}

}  // namespace zel::flashing
