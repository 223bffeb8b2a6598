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
  Result send(std::string_view text) override { return inner_.send(text); }
  expect::ExpectResult expect(const RE2& re, expect::Duration timeout) override {
    return inner_.expect(re, cut(timeout));
  }
  expect::SwitchCaseResult expectSwitchCase(const expect::CaseList& cases,
                                            expect::Duration timeout) override {
    return inner_.expectSwitchCase(cases, cut(timeout));
  }
  expect::BatchResult expectBatch(const expect::Batch& batch, expect::Duration timeout) override {
    return inner_.expectBatch(batch, cut(timeout));
  }
  Result close() override { return inner_.close(); }

 private:
  expect::Duration cut(expect::Duration timeout) const {
    return timeout < expect::Duration::zero() ? timeout : std::min(timeout, cap_);
  }

  expect::Expecter& inner_;
  const expect::Duration cap_;
};

}  // namespace zel::e2e
