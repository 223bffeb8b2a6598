#include "flashing/attempts.h"

#include <chrono>

#include "flashing/diagnosis.h"
#include "flashing/discovery.h"

namespace zel::flashing {
namespace {

// Where the journal stands before an attempt.
std::size_t journalMark(const Host& host) {
  return host.journal ? host.journal->mark() : 0;
}

// The hints after the failed attempt `result`, judged with the file server's records since
// `mark`. A failed ping has had its hint already, before discovery moved on.
void hintAfter(const FlashResult& result, std::size_t mark, const Host& host) {
  if (result.failed.step == FlashStep::ping || !host.journal) {
    return;
  }
  giveHints(host, hints(result.failed, host.journal->since(mark), host.windows));
}

}  // namespace

AttemptsOutcome runFlashingAttempts(expect::Expecter& exp, FlashSettings settings, bool interactive,
                                    const Host& host, FlashRecord record) {
  constexpr int kRepeats = 3;
  const auto ended = [&](AttemptsOutcome::End end) {
    return AttemptsOutcome{end, std::move(record)};
  };
  std::size_t mark = journalMark(host);
  FlashResult result = flash(exp, settings, host, record);
  for (int repeat = 0; !result.ok() && repeat < kRepeats; ++repeat) {
    if (result.noAddressLeft) {
      return ended(AttemptsOutcome::End::noAddressLeft);
    }
    host.out.line(result.output);
    host.out.line(result.err->text());
    hintAfter(result, mark, host);
    if (result.consoleSilent) {
      AttemptsOutcome silent = ended(AttemptsOutcome::End::failed);
      silent.silent = true;
      return silent;
    }
    // A bootloader being written is written again with the addresses that reached the board:
    // discovery could move them away from it.
    const bool writeAgain = record.beingWrittenByThisRun(Region::bootloader);
    if (!writeAgain && !getServerAndBoardIP(host.interfaces, settings.serverIp, settings.boardIp)) {
      return ended(AttemptsOutcome::End::noAddressLeft);
    }
    mark = journalMark(host);
    result = flash(exp, settings, host, record, result.promptName);
  }
  if (result.noAddressLeft) {
    return ended(AttemptsOutcome::End::noAddressLeft);
  }
  if (result.ok()) {
    host.out.line("All done! Enjoy your updated " + settings.targetBoard);
  } else {
    hintAfter(result, mark, host);  // the fourth failure prints nothing else
  }
  if (!interactive && !record.beingWritten(Region::bootloader)) {
    host.pace.sleep(kClosingWait);
  }
  return ended(result.ok() ? AttemptsOutcome::End::updated : AttemptsOutcome::End::failed);
}

}  // namespace zel::flashing
