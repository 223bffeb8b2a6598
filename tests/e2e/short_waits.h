// The real session with every wait cut to a cap: far more than the simulated board needs to
// answer, far less than the dialogue's 20 s and 30 s waits, so that a step that runs out of time
// costs seconds.
#pragma once

#include <algorithm>
#include <chrono>
#include <string_view>

#include "expect/expecter.h"

namespace zel::e2e {

class ShortWaits final : public expect::Expecter {
 public:
  explicit ShortWaits(expect::Expecter& inner, expect::Duration cap = std::chrono::seconds(2))
      : inner_(inner), cap_(cap) {}
  Result Send(std::string_view text) override { return inner_.Send(text); }
  expect::ExpectResult Expect(const RE2& re, expect::Duration timeout) override {
    return inner_.Expect(re, cut(timeout));
  }
  expect::SwitchCaseResult ExpectSwitchCase(const expect::CaseList& cases,
                                            expect::Duration timeout) override {
    return inner_.ExpectSwitchCase(cases, cut(timeout));
  }
  expect::BatchResult ExpectBatch(const expect::Batch& batch, expect::Duration timeout) override {
    return inner_.ExpectBatch(batch, cut(timeout));
  }
  Result Close() override { return inner_.Close(); }

 private:
  expect::Duration cut(expect::Duration timeout) const {
    return timeout < expect::Duration::zero() ? timeout : std::min(timeout, cap_);
  }

  expect::Expecter& inner_;
  const expect::Duration cap_;
};

}  // namespace zel::e2e
