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

AttemptsOutcome runFlashingAttempts(expect::Expecter& exp, FlashSettings ctx, bool interactive,
                                    const Host& host) {
  constexpr int kRepeats = 3;
  AttemptsOutcome outcome;
  const auto ended = [&](AttemptsOutcome::End end, const FlashResult& last) {
    outcome.end = end;
    // A success has passed the board name's check and read its system image back.
    const bool updated = end == AttemptsOutcome::End::updated;
    outcome.systemImagePartial =
        !updated && last.systemImagePartial.value_or(outcome.systemImagePartial);
    outcome.environmentErased =
        !updated && last.environmentErased.value_or(outcome.environmentErased);
    outcome.halfWritten = last.halfWritten.has_value();
    outcome.replaceBootloader = ctx.flashBootloader;
    outcome.serverAddr = ctx.serverAddr;
    outcome.ipAddr = ctx.ipAddr;
    return outcome;
  };
  std::size_t mark = journalMark(host);
  FlashResult result = flash(exp, ctx, host);
  for (int repeat = 0; !result.ok() && repeat < kRepeats; ++repeat) {
    ctx.flashBootloader = result.replaceBootloader;
    outcome.systemImagePartial = result.systemImagePartial.value_or(outcome.systemImagePartial);
    outcome.environmentErased = result.environmentErased.value_or(outcome.environmentErased);
    if (result.noAddressLeft) {
      return ended(AttemptsOutcome::End::noAddressLeft, result);
    }
    host.out.line(result.output);
    host.out.line(result.err->text());
    hintAfter(result, mark, host);
    if (result.halfWritten && !result.halfWritten->answered) {
      return ended(AttemptsOutcome::End::failed, result);
    }
    // A half-written bootloader is written again with the addresses that reached the board:
    // discovery could move them away from it.
    if (!result.halfWritten && !getServerAndBoardIP(host.interfaces, ctx.serverAddr, ctx.ipAddr)) {
      return ended(AttemptsOutcome::End::noAddressLeft, result);
    }
    mark = journalMark(host);
    result = result.halfWritten
                 ? writeBootloaderAgain(exp, ctx, host, result.halfWritten->promptName)
                 : flash(exp, ctx, host, true);
  }
  ctx.flashBootloader = result.replaceBootloader;
  if (result.noAddressLeft) {
    return ended(AttemptsOutcome::End::noAddressLeft, result);
  }
  if (result.ok()) {
    host.out.line("All done! Enjoy your updated " + ctx.targetBoard);
  } else {
    hintAfter(result, mark, host);  // the fourth failure prints nothing else
  }
  if (!interactive && !result.halfWritten) {
    host.pace.sleep(kClosingWait);
  }
  return ended(result.ok() ? AttemptsOutcome::End::updated : AttemptsOutcome::End::failed, result);
}

}  // namespace zel::flashing
