// ScriptedExpecter: an Expecter whose far end is a script of texts, one per batch.
//
// Each expectBatch call takes the next text of the script as everything the board says during
// that batch (an empty text once the script is used up) and records the batch's steps (their
// kinds and texts) and its time-out. Its expectations search that text in order with RE2, each
// from where the previous match ended, as the engine does; an expectation of several cases takes
// the one whose match ends first, as if the text came one byte at a time, and ends with that
// case's status. An expectation that finds nothing fails with the engine's time-out error,
// carrying the rest of the text as its gathered output. Sends always pass. Each
// step it runs is told that it begins and has ended (Batcher::onBegin and onEnd), as by the
// engine.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "expect/expecter.h"
#include "flashing/batches.h"

namespace zel::test {

class ScriptedExpecter final : public expect::Expecter {
 public:
  explicit ScriptedExpecter(std::vector<std::string> script = {})
      : script_(script.begin(), script.end()) {}

  // Appends what the board says during a later batch.
  void then(std::string text) { script_.push_back(std::move(text)); }
  // Appends what the board says during several later batches, one text each.
  void then(const std::vector<std::string>& texts) {
    script_.insert(script_.end(), texts.begin(), texts.end());
  }

  // Every batch run so far, as tables.
  const std::vector<flashing::BatchTable>& batches() const { return batches_; }
  // Every text the batches sent, in order (a batch sends nothing after its failed step).
  const std::vector<std::string>& sent() const { return sent_; }

  Result send(std::string_view text) override;
  expect::ExpectResult expect(const RE2& re, expect::Duration timeout) override;
  expect::SwitchCaseResult expectSwitchCase(const expect::CaseList& cases,
                                            expect::Duration timeout) override;
  expect::BatchResult expectBatch(const expect::Batch& batch, expect::Duration timeout) override;
  Result close() override { return {}; }

 private:
  std::deque<std::string> script_;
  std::vector<flashing::BatchTable> batches_;
  std::vector<std::string> sent_;
};

}  // namespace zel::test
