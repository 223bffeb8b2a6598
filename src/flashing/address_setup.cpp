/*
 * Runs the address batch on the attempt's own settings, which discovery rewrites in place after a
 * failure, so the next try builds its batch from the new pair.
 */
#include "flashing/address_setup.h"

#include "flashing/batch_runner.h"
#include "flashing/batches.h"
#include "flashing/diagnosis.h"
#include "flashing/discovery.h"

namespace zel::flashing {

FlashResult setUpAddresses(Attempt& a, const std::string& prompt) {
  constexpr int kTries = 4;
  FlashResult last;
  for (int retry = 0; retry < kTries; ++retry) {
    const TableResult result =
        runBatch(a, addressBatch(a.settings.serverIp, a.settings.boardIp, prompt));
    if (result.ok()) {
      return {};
    }
    last = failedAt(a, result);
    // Before discovery moves the addresses on; also after the fourth failure.
    giveHints(a.host, hints(last.failed, {}, a.host.windows));
    if (!getServerAndBoardIP(a.host.interfaces, a.settings.serverIp, a.settings.boardIp)) {
      last.noAddressLeft = true;
      return last;
    }
    movedBoardAddress(a.host, a.settings.boardIp);
  }
  // Four tries have failed, and the settings now hold a pair that discovery chose after the last
  // one, not yet pinged.
  return last;
}

}  // namespace zel::flashing
