#include "flashing/attempts.h"

#include <chrono>

#include "flashing/discovery.h"

namespace zel::flashing {

using namespace std::chrono_literals;

bool runFlashingAttempts(expect::Expecter& exp, context ctx, std::string& serverAddr,
                         std::string& ipAddr, bool interactive, const Host& host) {
  constexpr int kRepeats = 3;
  FlashResult result = flash(exp, ctx, host);
  for (int retry_count = 0; !result.ok() && retry_count < kRepeats; ++retry_count) {
    host.out.line(result.output);
    host.out.line(result.err->text());
    getServerAndBoardIP(host.interfaces, host.out, serverAddr, ipAddr);
    ctx.serverAddr = serverAddr;
    ctx.ipAddr = ipAddr;
    result = flash(exp, ctx, host);
  }
  if (result.ok()) {
    host.out.line("All done! Enjoy your updated " + ctx.targetBoard);
  }
  if (!interactive) {
    host.sleep(10s);
  }
  return interactive || !result.ok();
}

}  // namespace zel::flashing
