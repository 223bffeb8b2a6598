#include "flashing/attempts.h"

#include <chrono>

#include "base/stop.h"
#include "flashing/diagnosis.h"
#include "flashing/discovery.h"

namespace zel::flashing {
namespace {

using namespace std::chrono_literals;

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

bool runFlashingAttempts(expect::Expecter& exp, context ctx, std::string& serverAddr,
                         std::string& ipAddr, bool interactive, const Host& host) {
  constexpr int kRepeats = 3;
  std::size_t mark = journalMark(host);
  FlashResult result = flash(exp, ctx, host);
  for (int retry_count = 0; !result.ok() && retry_count < kRepeats; ++retry_count) {
    host.out.line(result.output);
    host.out.line(result.err->text());
    hintAfter(result, mark, host);
    if (result.halfWritten && !result.halfWritten->answered) {
      fatalStop(std::string(kHalfWrittenStop));
    }
    // A half-written bootloader is written again with the addresses that reached the board:
    // discovery could move them away from it, or end the run without a word about the board.
    if (!result.halfWritten) {
      getServerAndBoardIP(host.interfaces, host.out, serverAddr, ipAddr);
      ctx.serverAddr = serverAddr;
      ctx.ipAddr = ipAddr;
    }
    mark = journalMark(host);
    result = result.halfWritten ? writeBootloaderAgain(exp, ctx, host, result.halfWritten->fwShell)
                                : flash(exp, ctx, host, true);
  }
  if (result.ok()) {
    host.out.line("All done! Enjoy your updated " + ctx.targetBoard);
  } else {
    hintAfter(result, mark, host);  // the fourth failure prints nothing else
    if (result.halfWritten) {
      fatalStop(std::string(kHalfWrittenStop));
    }
  }
  if (!interactive) {
    host.sleep(10s);
  }
  return interactive || !result.ok();
}

}  // namespace zel::flashing
