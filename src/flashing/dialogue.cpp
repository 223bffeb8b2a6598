#include "flashing/dialogue.h"

#include <memory>

#include "flashing/discovery.h"

namespace zel::flashing {

expect::BatchResult runBatch(expect::Expecter& exp, const BatchTable& table) {
  expect::Batch batch;
  batch.reserve(table.steps.size());
  for (const Step& step : table.steps) {
    if (step.kind == Step::Kind::send) {
      batch.push_back(std::make_shared<expect::BSnd>(step.text));
    } else {
      batch.push_back(std::make_shared<expect::BExp>(step.text));
    }
  }
  return exp.ExpectBatch(batch, table.timeout);
}

std::string lastOutput(const expect::BatchResult& result) {
  return result.results.empty() ? std::string() : result.results.back().Output;
}

FlashResult setUpAddresses(Dialogue& d, const std::string& prompt) {
  constexpr int kAttempts = 4;
  FlashResult last;
  for (int retry = 0; retry < kAttempts; ++retry) {
    const expect::BatchResult result =
        runBatch(d.exp, addressBatch(d.ctx.serverAddr, d.ctx.ipAddr, prompt));
    if (result.ok()) {
      return {};
    }
    last = {lastOutput(result), result.err};
    // Also after the fourth failure: the run ends here when the host has no other address.
    getServerAndBoardIP(d.host.interfaces, d.host.out, d.ctx.serverAddr, d.ctx.ipAddr);
  }
  return last;
}

}  // namespace zel::flashing
