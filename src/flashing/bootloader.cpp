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

// Where the failed bootloader write `result` of `table` leaves the bootloader region: whether the
// batch got as far as sending the region's erase (every expectation before it had passed, so it
// may have reached the board, even when its send failed), and whether it then saw the copy's
// "done". The erase and the copy are the expectations that wait on the bootloader part.
struct WriteReach {
  bool eraseSent = false;
  bool copied = false;
};
WriteReach reachOf(const BatchTable& table, const expect::BatchResult& result) {
  int passed = -1;  // the last expectation that matched
  for (const expect::BatchRes& r : result.results) {
    if (!r.Match.empty()) {
      passed = std::max(passed, r.Idx);
    }
  }
  const FlashWork erase{FlashWork::Kind::erase, kBootloaderPart};
  const FlashWork copy{FlashWork::Kind::write, kBootloaderPart};
  WriteReach reach;
  int lastExpect = -1;  // the last expectation before step i
  for (int i = 0; i < static_cast<int>(table.steps.size()); ++i) {
    const Step& step = table.steps[static_cast<std::size_t>(i)];
    if (step.work == erase) {
      reach.eraseSent = passed >= lastExpect;  // lastExpect comes before the erase's send
    } else if (step.work == copy) {
      reach.copied = passed >= i;
    }
    if (step.kind == Step::Kind::expect) {
      lastExpect = i;
    }
  }
  return reach;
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
    // From the erase's send to the copy's "done" the region may hold neither bootloader whole;
    // the one running from the board's memory is then the only one left.
    const WriteReach reach = reachOf(writeTable, write);
    d.halfWritten = reach.copied ? false : d.halfWritten || reach.eraseSent;
    return {lastOutput(write), write.err,
            failedStep(d, writeTable, write, writeStarted, "tftp ", FlashStep::bootloaderDownload)};
  }
  d.halfWritten = false;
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
