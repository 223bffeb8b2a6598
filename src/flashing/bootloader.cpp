#include "flashing/bootloader.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "flashing/dialogue.h"

namespace zel::flashing {
namespace {

using namespace std::chrono_literals;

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

// Whether the failed bootloader write `result` of `table` got as far as sending the erase of
// the bootloader's sectors: every expectation before it had passed, so it may have reached the
// board, even when its send failed.
bool eraseSent(const BatchTable& table, const expect::BatchResult& result) {
  int passed = -1;  // the last expectation that matched
  for (const expect::BatchRes& r : result.results) {
    if (!r.Match.empty()) {
      passed = std::max(passed, r.Idx);
    }
  }
  const FlashWork erase{FlashWork::Kind::erase, kBootloaderPart};
  int lastExpect = -1;  // the last expectation before step i
  for (int i = 0; i < static_cast<int>(table.steps.size()); ++i) {
    const Step& step = table.steps[static_cast<std::size_t>(i)];
    if (step.work == erase) {
      return passed >= lastExpect;  // lastExpect comes before the erase's send
    }
    if (step.kind == Step::Kind::expect) {
      lastExpect = i;
    }
  }
  return false;
}

}  // namespace

FlashResult replaceBootloader(Dialogue& d) {
  d.host.out.line("Flashing Bootloader");
  const std::string oldPrompt = d.fwShell + ">";
  if (FlashResult setUp = setUpAddresses(d, oldPrompt); !setUp.ok()) {
    return setUp;
  }
  d.host.sleep(2s);

  // The download check comes before the first erase: a download of any other size stops the
  // batch with the old bootloader still in place.
  const BatchTable writeTable = bootloaderWriteBatch(oldPrompt, d.ctx.bootloaderFirmware);
  const auto writeStarted = std::chrono::steady_clock::now();
  const expect::BatchResult write = runBatch(d.exp, writeTable, &d.host);
  if (!write.ok()) {
    // From the erase's send on the region may hold neither bootloader whole; the one running
    // from the board's memory is then the only one left.
    d.halfWritten = d.halfWritten || eraseSent(writeTable, write);
    return {lastOutput(write), write.err,
            failedStep(d, writeTable, write, writeStarted, "tftp ", FlashStep::bootloaderDownload)};
  }
  // Nothing resets the board before the copy has been read back whole.
  d.halfWritten = true;
  const firmwareFile& image = d.ctx.bootloaderFirmware;
  if (FlashResult checked = checkWrite(d, bootloaderCheckBatch(image), image, "bootloader");
      !checked.ok()) {
    return checked;
  }
  d.halfWritten = false;
  if (const expect::BatchResult erased = runBatch(d.exp, environmentEraseBatch(), &d.host);
      !erased.ok()) {
    return {lastOutput(erased), erased.err};
  }
  d.host.sleep(1s);

  // The word comes from whatever the countdown's expectation gathered: the banner since the
  // reset, and the rest of the countdown's line as far as it had come.
  const expect::BatchResult countdown = runBatch(d.exp, installedCountdownBatch());
  if (!countdown.ok()) {
    return {lastOutput(countdown), countdown.err};
  }
  const expect::BatchResult installed = runBatch(
      d.exp, installedBootloaderBatch(installedStopWord(lastOutput(countdown)), d.ctx.targetBoard));
  if (!installed.ok()) {
    return {lastOutput(installed), installed.err};
  }
  d.fwShell = std::string(kInstalledPromptName);
  return {};
}

}  // namespace zel::flashing
