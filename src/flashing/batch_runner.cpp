#include "flashing/batch_runner.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <glog/logging.h>
#include <re2/re2.h>

namespace zel::flashing {
namespace {

// Whether an answer is looked for after the step's pattern: the ways of passing without it, and
// the answers that only a missing pattern gives their meaning.
bool afterPattern(Answer::Kind kind) {
  return kind != Answer::Kind::error && kind != Answer::Kind::protectedSectors;
}
// Whether an answer ends its step's batch.
bool endsBatch(Answer::Kind kind) {
  return !Answer{kind, {}}.passes();
}

// The order in which an expectation's answers are looked for (null: the step's own pattern): the
// errors and warnings first, then the pattern, then the other answers.
std::vector<const Answer*> caseOrder(const Step& step) {
  std::vector<const Answer*> order;
  for (const Answer& a : step.answers) {
    if (!afterPattern(a.kind)) {
      order.push_back(&a);
    }
  }
  order.push_back(nullptr);
  for (const Answer& a : step.answers) {
    if (afterPattern(a.kind)) {
      order.push_back(&a);
    }
  }
  return order;
}

// A case whose match ends the expectation with an error: the board stated one.
class ErrorCase final : public expect::Caser {
 public:
  explicit ErrorCase(std::shared_ptr<const RE2> re) : re_(std::move(re)) {}
  std::expected<std::shared_ptr<const RE2>, Error> expression() override {
    if (!re_->ok()) {
      return std::unexpected(Error::plain(re_->error()));
    }
    return re_;
  }
  std::string sendText() override { return {}; }
  expect::TagStatus tagStatus() override {
    return {expect::TagFail, expect::Status{expect::kCodeUnknown, "the board stated an error"}};
  }
  bool retry() override { return false; }

 private:
  std::shared_ptr<const RE2> re_;
};

// One step of a table as the engine runs it: a send, an expectation of its pattern, or, when it
// has other answers, an expectation of one of them. It tells the host of its long wait and the
// record of its erase: the engine's onBegin is const, the attempt it changes is not.
class TableStep final : public expect::Batcher {
 public:
  TableStep(const Step& step, std::chrono::seconds timeout, Attempt& a)
      : step_(step), timeout_(timeout), a_(a) {}

  int command() const override {
    if (step_.kind == Step::Kind::send) {
      return expect::kBatchSend;
    }
    return step_.answers.empty() ? expect::kBatchExpect : expect::kBatchSwitchCase;
  }
  std::string argument() const override { return step_.text; }
  expect::Duration timeout() const override {
    return step_.kind == Step::Kind::send ? expect::Duration{0} : expect::Duration{-1};
  }
  expect::CaseList cases() const override {
    expect::CaseList cases;
    for (const Answer* a : caseOrder(step_)) {
      auto re = std::make_shared<const RE2>(a ? a->pattern : step_.text, RE2::Quiet);
      if (a && endsBatch(a->kind)) {
        cases.push_back(std::make_shared<ErrorCase>(std::move(re)));
      } else {
        cases.push_back(std::make_shared<expect::Case>(std::move(re)));
      }
    }
    return cases;
  }
  void onBegin() const override {
    if (step_.erase) {
      a_.record.eraseAhead(step_.erase->region);
    }
    if (step_.work && a_.host.onLongWait) {
      a_.host.onLongWait(LongWait{*step_.work, timeout_});
    }
  }
  void onEnd() const override {
    if (step_.work && a_.host.onLongWait) {
      a_.host.onLongWait(std::nullopt);
    }
  }

 private:
  const Step& step_;
  std::chrono::seconds timeout_;
  Attempt& a_;
};

// The board's line as a match of an answer gave it: without blanks and line ends around it.
std::string lineOf(std::string_view match) {
  const auto first = match.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = match.find_last_not_of(" \t\r\n");
  return std::string(match.substr(first, last - first + 1));
}

// The last line with words before the prompt that ends `match`: what U-Boot said as it gave up.
std::string lastLineBeforePrompt(std::string_view match) {
  const auto promptLine = match.find_last_of('\n');
  if (promptLine == std::string_view::npos) {
    return {};
  }
  std::string_view before = match.substr(0, promptLine);
  while (!before.empty()) {
    const auto start = before.find_last_of('\n');
    const std::string line =
        lineOf(start == std::string_view::npos ? before : before.substr(start + 1));
    if (!line.empty()) {
      return line;
    }
    if (start == std::string_view::npos) {
      break;
    }
    before = before.substr(0, start);
  }
  return {};
}

// The last send before step `index` of `table`, and the erase it sends, if any.
const Step* sendBefore(const BatchTable& table, int index) {
  for (int i = index - 1; i >= 0; --i) {
    const Step& step = table.steps[static_cast<std::size_t>(i)];
    if (step.kind == Step::Kind::send) {
      return &step;
    }
  }
  return nullptr;
}

// The answer of the batch's last entry, if it met one of its step's other answers, with the
// board's line, the command it answered and the error it ends the batch with; and the record
// after it.
void afterBatch(Attempt& a, const BatchTable& table, TableResult& result) {
  if (result.results.empty()) {
    return;
  }
  const expect::BatchEntry& last = result.results.back();
  if (last.index < 0 || last.index >= static_cast<int>(table.steps.size())) {
    return;
  }
  const Step& step = table.steps[static_cast<std::size_t>(last.index)];
  result.endedAt = step.is;
  // The environment is whole again once a saveenv passed.
  if (result.ok() &&
      std::ranges::any_of(table.steps, [](const Step& s) { return s.is == Step::Is::save; })) {
    a.record.whole(Region::environment);
  }
  if (last.match.empty()) {
    return;
  }
  const std::vector<const Answer*> order = caseOrder(step);
  if (step.answers.empty() || last.caseIndex < 0 ||
      last.caseIndex >= static_cast<int>(order.size()) || !order[last.caseIndex]) {
    return;
  }
  const Answer& answer = *order[static_cast<std::size_t>(last.caseIndex)];
  const Step* command = sendBefore(table, last.index);
  result.answered = answer;
  result.boardLine = lineOf(last.match[0]);
  result.command = command ? lineOf(command->text) : std::string();
  if (!endsBatch(answer.kind)) {
    return;
  }
  if (answer.kind == Answer::Kind::bootloaderPrompt || answer.kind == Answer::Kind::linuxStarting) {
    result.err = Error::plain(answer.kind == Answer::Kind::bootloaderPrompt
                                  ? "the board waits at its bootloader prompt"
                                  : "the board runs Linux and shows no shell prompt");
    return;
  }
  if (answer.kind == Answer::Kind::failedDownload) {
    result.boardLine = lastLineBeforePrompt(last.match[0]);
  }
  const bool erase = command && command->erase;
  if (answer.kind == Answer::Kind::protectedSectors) {
    result.err =
        Error::plain(fmt::format("the board protects this flash: U-Boot answered \"{}\" "
                                 "to \"{}\"",
                                 result.boardLine, result.command));
    std::uint32_t left = 0;
    const std::string& n = last.match.size() > 1 ? last.match[1] : std::string();
    std::from_chars(n.data(), n.data() + n.size(), left);
    // Untouched only when every sector of the range is protected; else the others are erased.
    if (erase && left >= command->erase->sectors) {
      a.record.eraseNotDone(command->erase->region);
    }
    return;
  }
  result.err = Error::plain(
      fmt::format("U-Boot answered \"{}\" to \"{}\"", result.boardLine, result.command));
  if (erase) {
    a.record.eraseNotDone(command->erase->region);  // refused: nothing was erased
  }
  if (step.is == Step::Is::save) {
    a.record.environmentLost();  // a failed saveenv may have erased its sectors already
  }
}

// Nothing is typed at a bootloader that may still be busy. A ping or a download that ran out of
// time may still run: U-Boot's network loop drops whatever the console brings but a Ctrl-C, so
// it is stopped by one and its prompt awaited. An erase or a copy that ran out of time may still
// run too, and a Ctrl-C would cut it short: nothing is sent, and its prompt is awaited as long
// again. What these waits gather is not the attempt's; they only leave the board at its prompt.
void settle(Attempt& a, const BatchTable& table, const TableResult& result) {
  if (!result.err || !result.err->isTimeout() || result.results.empty()) {
    return;
  }
  const int index = result.results.back().index;
  if (index < 0 || index >= static_cast<int>(table.steps.size())) {
    return;
  }
  const Step& step = table.steps[static_cast<std::size_t>(index)];
  if (step.kind != Step::Kind::expect) {
    return;
  }
  std::optional<BatchTable> wait;
  if (step.work) {
    wait = flashWorkEndBatch(table.timeout);
  } else if (step.is == Step::Is::ping || step.is == Step::Is::bootloaderDownload ||
             step.is == Step::Is::systemDownload) {
    wait = abortBatch(table.timeout);
  }
  if (!wait) {
    return;
  }
  const TableResult settled = runBatch(a, *wait);
  LOG(INFO) << (settled.ok() ? "The board is back at its prompt after a step that ran out of time"
                             : "The board did not come back to its prompt after a step that ran "
                               "out of time");
}

}  // namespace

TableResult runBatch(Attempt& a, const BatchTable& table) {
  expect::Batch batch;
  batch.reserve(table.steps.size());
  for (const Step& step : table.steps) {
    batch.push_back(std::make_shared<TableStep>(step, table.timeout, a));
  }
  TableResult result{{}, std::chrono::steady_clock::now(), Step::Is::plain, {}, {}, {}};
  static_cast<expect::BatchResult&>(result) = a.exp.expectBatch(batch, a.host.pace(table.timeout));
  afterBatch(a, table, result);
  settle(a, table, result);
  return result;
}

std::string lastOutput(const expect::BatchResult& result) {
  return result.results.empty() ? std::string() : result.results.back().output;
}

FlashResult failedWith(const expect::BatchResult& result) {
  return {lastOutput(result), result.err};
}

FlashResult failedAt(const Attempt& a, const TableResult& result) {
  FlashResult failed = failedWith(result);
  FailedStep& at = failed.failed;
  at = {FlashStep::other,    result.started,     result.err && result.err->isTimeout(),
        a.settings.serverIp, a.settings.boardIp, {}};
  if (result.answered && !result.answered->passes()) {
    at.boardLine = result.boardLine;
  }
  // A failed expectation is the last entry, with no match or with the match of an error; after a
  // failed send the last entry is the expectation before it, which matched.
  if (result.ok() || result.results.empty() ||
      (!result.results.back().match.empty() && at.boardLine.empty())) {
    return failed;
  }
  switch (result.endedAt) {
    case Step::Is::ping:
      at.step = FlashStep::ping;
      break;
    case Step::Is::bootloaderDownload:
      at.step = FlashStep::bootloaderDownload;
      at.image = a.settings.bootloaderImage;
      break;
    case Step::Is::systemDownload:
      at.step = FlashStep::systemDownload;
      at.image = a.settings.systemImage;
      break;
    case Step::Is::plain:
    case Step::Is::save:
    case Step::Is::readBack:
      break;
  }
  return failed;
}

}  // namespace zel::flashing
