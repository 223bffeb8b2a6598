/*
 * Plays a whole batch against one script text in a single pass and never waits. `pos` marks how
 * far earlier matches have consumed the text, and `failed` turns the remaining steps into table
 * entries only. Calls outside a batch, whether send, expect or expectSwitchCase, return a fixed
 * error.
 */
#include "flashing/scripted_expecter.h"

#include <chrono>

namespace zel::test {

Result ScriptedExpecter::send(std::string_view) {
  return fail("not used by the dialogue");
}

expect::ExpectResult ScriptedExpecter::expect(const RE2&, expect::Duration) {
  return {"", {}, Error::plain("not used by the dialogue")};
}

expect::SwitchCaseResult ScriptedExpecter::expectSwitchCase(const expect::CaseList&,
                                                            expect::Duration) {
  return {"", {}, -1, Error::plain("not used by the dialogue")};
}

expect::BatchResult ScriptedExpecter::expectBatch(const expect::Batch& batch,
                                                  expect::Duration timeout) {
  // The cast drops fractions: 1500 ms is recorded as 1 s, while the time-out error below gets the
  // full value.
  flashing::BatchTable table{{}, std::chrono::duration_cast<std::chrono::seconds>(timeout)};
  std::string text;
  if (!script_.empty()) {
    text = std::move(script_.front());
    script_.pop_front();
  }
  expect::BatchResult result;
  std::size_t pos = 0;
  bool failed = false;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto& step = *batch[i];
    if (step.command() == expect::kBatchSend) {
      table.steps.push_back({flashing::Step::Kind::send, step.argument()});
      if (!failed) {
        step.onBegin();
        sent_.push_back(step.argument());
        step.onEnd();
      }
      continue;
    }
    table.steps.push_back({flashing::Step::Kind::expect, step.argument()});
    if (failed) {
      continue;  // record the rest of the table; the engine would not run it
    }
    step.onBegin();
    // Calls onEnd on each way out of the iteration, the early `continue`s included.
    struct Ended {
      const expect::Batcher& step;
      ~Ended() { step.onEnd(); }
    } ended{step};
    RE2 re(step.argument(), RE2::Quiet);
    if (!re.ok()) {
      // A bad pattern sets the error but adds no result, unlike a time-out.
      result.err = Error::plain(re.error());
      failed = true;
      continue;
    }
    const int groups = re.NumberOfCapturingGroups();
    // One slot more than the groups, as slot 0 takes the whole match.
    std::vector<re2::StringPiece> found(static_cast<std::size_t>(groups) + 1);
    const re2::StringPiece rest(text.data() + pos, text.size() - pos);
    if (!re.Match(rest, 0, rest.size(), RE2::UNANCHORED, found.data(),
                  static_cast<int>(found.size()))) {
      result.results.push_back({static_cast<int>(i), std::string(rest), {}});
      result.err = expect::TimeoutError(timeout);
      failed = true;
      continue;
    }
    std::vector<std::string> match;
    for (const auto& piece : found) {
      // A group that took no part has null data; an empty string keeps later groups at their
      // index.
      match.emplace_back(piece.data() == nullptr ? std::string_view() : std::string_view(piece));
    }
    // The pieces point into `text`, so the difference is an offset from its start: in "a>b>" with
    // pos 2, the match of ">" ends at 4 and the output is "b>".
    const std::size_t end =
        static_cast<std::size_t>(found[0].data() + found[0].size() - text.data());
    result.results.push_back({static_cast<int>(i), text.substr(pos, end - pos), std::move(match)});
    pos = end;
  }
  batches_.push_back(std::move(table));
  return result;
}

}  // namespace zel::test
