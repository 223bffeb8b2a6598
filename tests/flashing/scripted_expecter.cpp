/*
 * Runs a batch against one prepared text instead of a live board. expectBatch() takes the front
 * text of script_, walks the steps in order and moves pos past each match, so a later expectation
 * sees only what is left. The first error sets failed: the steps after it still go into the table
 * kept in batches_, but they are not run and add nothing to sent_ or the results. The single-call
 * methods just return an error.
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
    struct Ended {
      const expect::Batcher& step;
      ~Ended() { step.onEnd(); }
    } ended{step};
    expect::CaseList cases = step.cases();
    if (step.command() == expect::kBatchExpect) {
      cases = {
          std::make_shared<expect::Case>(std::make_shared<const RE2>(step.argument(), RE2::Quiet))};
    }
    // The text comes one byte at a time: the case whose match ends first is taken, the first in
    // list order of those that end together.
    const re2::StringPiece rest(text.data() + pos, text.size() - pos);
    int taken = -1;
    std::vector<re2::StringPiece> found;
    for (std::size_t c = 0; c < cases.size() && !failed; ++c) {
      auto re = cases[c]->expression();
      // A case without a usable expression fails the batch even if an earlier case has matched,
      // and adds no entry to the results.
      if (!re || !(*re)->ok()) {
        result.err = re ? Error::plain((*re)->error()) : re.error();
        failed = true;
        break;
      }
      std::vector<re2::StringPiece> groups(
          static_cast<std::size_t>((*re)->NumberOfCapturingGroups()) + 1);
      if (!(*re)->Match(rest, 0, rest.size(), RE2::UNANCHORED, groups.data(),
                        static_cast<int>(groups.size()))) {
        continue;
      }
      // With the text "login: ok" and the cases "login: ok" and "login", the matches end at 9 and
      // 5, so the second case is taken. The strict comparison keeps the earlier case on a tie.
      if (taken < 0 || groups[0].end() < found[0].end()) {
        taken = static_cast<int>(c);
        found = std::move(groups);
      }
    }
    if (failed) {
      continue;
    }
    if (taken < 0) {
      result.results.push_back({static_cast<int>(i), std::string(rest), {}, -1});
      result.err = expect::TimeoutError(timeout);
      failed = true;
      continue;
    }
    std::vector<std::string> match;
    for (const auto& piece : found) {
      // A group that took no part in the match has null data and becomes an empty string, which
      // keeps the group numbers in place.
      match.emplace_back(piece.data() == nullptr ? std::string_view() : std::string_view(piece));
    }
    const std::size_t end =
        static_cast<std::size_t>(found[0].data() + found[0].size() - text.data());
    const int caseIndex = step.command() == expect::kBatchExpect ? 0 : taken;
    result.results.push_back(
        {static_cast<int>(i), text.substr(pos, end - pos), std::move(match), caseIndex});
    pos = end;
    // The match is already in the results when its case's status ends the batch.
    if (auto err = expect::Err(cases[static_cast<std::size_t>(taken)]->tagStatus().status)) {
      result.err = std::move(err);
      failed = true;
    }
  }
  batches_.push_back(std::move(table));
  return result;
}

}  // namespace zel::test
