/*
 * Runs step tables over the board's console through the expect engine and turns the way a batch
 * ended into a result, a change to the flash record or a hint. runBatch() is the base: it wraps
 * the steps as TableSteps, then reads the last batch entry to learn which answer the board gave.
 * readBack() and setUpAddresses() build on it, and checkWrite() on readBack(); failedStep() works
 * out afterwards which command a failed batch stopped at. Erase bookkeeping is split: TableStep
 * marks a region before the erase goes out, and runBatch() takes the mark back when U-Boot refused
 * it.
 */
#include "flashing/dialogue.h"

#include <charconv>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <glog/logging.h>

#include "flashing/diagnosis.h"
#include "flashing/discovery.h"

namespace zel::flashing {
namespace {

// The order in which an expectation's answers are looked for (null: the step's own pattern): the
// errors and warnings first, then the pattern, then the other ways of passing.
std::vector<const Answer*> caseOrder(const Step& step) {
  // TableStep::cases() and runBatch() both take their order from here, because the engine reports
  // the matched case as an index into that list. Answers given as [noReadBack A, error B] become
  // [B, null, A], so index 1 means the step's own pattern. A different order in either place would
  // attribute the board's line to the wrong answer.
  std::vector<const Answer*> order;
  for (const Answer& a : step.answers) {
    if (a.kind != Answer::Kind::noReadBack) {
      order.push_back(&a);
    }
  }
  order.push_back(nullptr);
  for (const Answer& a : step.answers) {
    if (a.kind == Answer::Kind::noReadBack) {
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
    // A pattern that RE2 could not compile is reported as an error here instead of being matched.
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
// record of its erase.
class TableStep final : public expect::Batcher {
 public:
  TableStep(const Step& step, std::chrono::seconds timeout, const Dialogue& d)
      : step_(step), timeout_(timeout), d_(d) {}

  int command() const override {
    if (step_.kind == Step::Kind::send) {
      return expect::kBatchSend;
    }
    // runBatch() looks at an entry's caseIndex only for steps that have answers, which are the
    // ones sent as a switch-case.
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
      // A noReadBack answer passes like the step's own pattern, so it gets an ordinary Case; the
      // other kinds end the batch with a failure.
      if (a && a->kind != Answer::Kind::noReadBack) {
        cases.push_back(std::make_shared<ErrorCase>(std::move(re)));
      } else {
        cases.push_back(std::make_shared<expect::Case>(std::move(re)));
      }
    }
    return cases;
  }
  void onBegin() const override {
    // The mark is set before the erase is sent, so if the console is lost right afterwards the
    // region already counts as being written.
    if (step_.erase) {
      d_.record.eraseAhead(step_.erase->region);
    }
    if (step_.work && d_.host.onLongWait) {
      d_.host.onLongWait(LongWait{*step_.work, timeout_});
    }
  }
  void onEnd() const override {
    if (step_.work && d_.host.onLongWait) {
      d_.host.onLongWait(std::nullopt);
    }
  }

 private:
  // The step and the dialogue are held by reference: the table must outlive the batch, which
  // runBatch() ensures by finishing with the batch before it returns.
  const Step& step_;
  std::chrono::seconds timeout_;
  const Dialogue& d_;
};

// The board's line as a match of an answer gave it: without blanks and line ends around it.
std::string lineOf(std::string_view match) {
  // For "\r\nabc\n" the first kept character is at 2 and the last at 4, which gives the 3
  // characters "abc". A match of nothing but blanks gives an empty line.
  const auto first = match.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = match.find_last_not_of(" \t\r\n");
  return std::string(match.substr(first, last - first + 1));
}

// The last send before step `index` of `table`, and the erase it sends, if any.
const Step* sendBefore(const BatchTable& table, int index) {
  // The search starts one step before `index`, so the step itself is not considered, and index 0
  // gives null at once.
  for (int i = index - 1; i >= 0; --i) {
    const Step& step = table.steps[static_cast<std::size_t>(i)];
    if (step.kind == Step::Kind::send) {
      return &step;
    }
  }
  return nullptr;
}

}  // namespace

TableResult runBatch(const Dialogue& d, const BatchTable& table) {
  expect::Batch batch;
  batch.reserve(table.steps.size());
  for (const Step& step : table.steps) {
    batch.push_back(std::make_shared<TableStep>(step, table.timeout, d));
  }
  TableResult result{d.exp.expectBatch(batch, d.host.pace(table.timeout)), {}, {}, {}};
  if (result.results.empty()) {
    return result;
  }
  const expect::BatchEntry& last = result.results.back();
  // The index is checked before it is used on the table, and an empty match means that the last
  // expectation met nothing: the engine's own error then stands.
  if (last.index < 0 || last.index >= static_cast<int>(table.steps.size()) || last.match.empty()) {
    return result;
  }
  const Step& step = table.steps[static_cast<std::size_t>(last.index)];
  const std::vector<const Answer*> order = caseOrder(step);
  // A null entry in the order is the step's own pattern, so the board gave the expected reply and
  // there is no answer to report.
  if (step.answers.empty() || last.caseIndex < 0 ||
      last.caseIndex >= static_cast<int>(order.size()) || !order[last.caseIndex]) {
    return result;
  }
  const Answer& answer = *order[static_cast<std::size_t>(last.caseIndex)];
  const Step* command = sendBefore(table, last.index);
  result.answered = answer;
  result.boardLine = lineOf(last.match[0]);
  result.command = command ? lineOf(command->text) : std::string();
  // Not an error: the batch's outcome stays as the engine gave it, and `answered` alone tells
  // readBack() that no checksum came.
  if (answer.kind == Answer::Kind::noReadBack) {
    return result;
  }
  const bool erase = command && command->erase;
  if (answer.kind == Answer::Kind::protectedSectors) {
    // Replaces the general text of ErrorCase with one that quotes the board's line and the
    // command.
    result.err =
        Error::plain(fmt::format("the board protects this flash: U-Boot answered \"{}\" "
                                 "to \"{}\"",
                                 result.boardLine, result.command));
    // The pattern's first group is the number of protected sectors. Without a readable number
    // `left` stays 0, so the region normally remains marked as being written. For an erase of 5
    // sectors, 3 protected ones keep the mark and 5 remove it.
    std::uint32_t left = 0;
    const std::string& n = last.match.size() > 1 ? last.match[1] : std::string();
    std::from_chars(n.data(), n.data() + n.size(), left);
    // Untouched only when every sector of the range is protected; else the others are erased.
    if (erase && left >= command->erase->sectors) {
      d.record.eraseNotDone(command->erase->region);
    }
    return result;
  }
  result.err = Error::plain(
      fmt::format("U-Boot answered \"{}\" to \"{}\"", result.boardLine, result.command));
  if (erase) {
    d.record.eraseNotDone(command->erase->region);  // refused: nothing was erased
  }
  return result;
}

std::string lastOutput(const expect::BatchResult& result) {
  return result.results.empty() ? std::string() : result.results.back().output;
}

FlashResult failedWith(const expect::BatchResult& result) {
  return {lastOutput(result), result.err};
}

FailedStep failedStep(const Dialogue& d, const BatchTable& table, const TableResult& result,
                      std::chrono::steady_clock::time_point started, std::string_view command,
                      FlashStep step) {
  // Starts as FlashStep::other and is made more precise only when the failing expectation is
  // proven below to belong to `command`.
  FailedStep failed{
      FlashStep::other,   started, result.err && result.err->isTimeout(), d.settings.serverIp,
      d.settings.boardIp, {}};
  if (result.answered && result.answered->kind != Answer::Kind::noReadBack) {
    failed.boardLine = result.boardLine;
  }
  // A failed expectation is the last entry, with no match or with the match of an error; after a
  // failed send the last entry is the expectation before it, which matched.
  if (result.ok() || result.results.empty() ||
      (!result.results.back().match.empty() && failed.boardLine.empty())) {
    return failed;
  }
  const auto& steps = table.steps;
  // Only the first send that starts with `command` counts, and of the steps after it only the
  // first expectation. With "tftp " sent at step 4 and expected at step 5, a last entry of index 5
  // gives `step`, while index 7 leaves FlashStep::other.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].kind != Step::Kind::send || !steps[i].text.starts_with(command)) {
      continue;
    }
    for (std::size_t j = i + 1; j < steps.size(); ++j) {
      if (steps[j].kind == Step::Kind::expect) {
        if (result.results.back().index == static_cast<int>(j)) {
          failed.step = step;
        }
        break;
      }
    }
    break;
  }
  // The image depends on the step found above, so a ping or an unplaced failure carries none.
  if (failed.step == FlashStep::bootloaderDownload) {
    failed.image = d.settings.bootloaderImage;
  } else if (failed.step == FlashStep::systemDownload) {
    failed.image = d.settings.systemImage;
  }
  return failed;
}

ReadBack readBack(Dialogue& d, const BatchTable& table, const ImageFile& image) {
  ReadBack read{ReadBack::Is::failed, 0, runBatch(d, table)};
  if (!read.result.ok()) {
    return read;
  }
  // Error answers have already made the result fail above, so an answer that gets this far is a
  // noReadBack.
  if (read.result.answered) {
    read.is = ReadBack::Is::unknown;
    return read;
  }
  // Relies on the table ending in an expectation whose first group captures the checksum.
  const auto& match = read.result.results.back().match;
  const std::string checksum = match.size() > 1 ? match[1] : std::string();
  // Parsed as hexadecimal digits without a 0x prefix, in either letter case: "1a2b3c4d" becomes
  // 439041101.
  std::from_chars(checksum.data(), checksum.data() + checksum.size(), read.crc, 16);
  read.is = read.crc == image.crc32 ? ReadBack::Is::same : ReadBack::Is::differs;
  return read;
}

FlashResult checkWrite(Dialogue& d, const BatchTable& table, const ImageFile& image,
                       std::string_view what, bool* same) {
  const ReadBack read = readBack(d, table, image);
  switch (read.is) {
    case ReadBack::Is::failed:
      return failedWith(read.result);
    case ReadBack::Is::unknown: {
      // Chooses between the two hints only; the write passes in both cases, and `*same` is left
      // untouched, so a caller that cleared it first can tell an unproven write from a proven one.
      const bool noCommand = read.result.boardLine.starts_with("Unknown command");
      LOG(INFO) << "The bootloader at " << d.promptName << "> gave no checksum: the " << what
                << " just written to flash was not read back";
      giveHints(d.host,
                {noCommand ? fmt::format("hint: the board's bootloader ({}>) has no crc32 command, "
                                         "so the {} just written to flash was not read back; only "
                                         "the size of its download was checked.",
                                         d.promptName, what)
                           : fmt::format("hint: the board's bootloader ({}>) printed no checksum "
                                         "in the form \"==> 1a2b3c4d\" for its crc32, so the {} "
                                         "just written to flash was not read back; only the size "
                                         "of its download was checked.",
                                         d.promptName, what)});
      return {};
    }
    case ReadBack::Is::differs:
      return {lastOutput(read.result),
              Error::plain(fmt::format("the {} read back from flash does not match {}: CRC-32 "
                                       "{:08x}, the file's {:08x}",
                                       what, image.name, read.crc, image.crc32))};
    case ReadBack::Is::same:
      if (same) {
        *same = true;
      }
      return {};
  }
  return {};
}

FlashResult setUpAddresses(Dialogue& d, const std::string& prompt) {
  constexpr int kAttempts = 4;
  FlashResult last;
  for (int retry = 0; retry < kAttempts; ++retry) {
    // Built anew for each attempt, because the discovery call at the end of the loop may have
    // replaced both addresses.
    const BatchTable table = addressBatch(d.settings.serverIp, d.settings.boardIp, prompt);
    const auto started = std::chrono::steady_clock::now();
    const TableResult result = runBatch(d, table);
    if (result.ok()) {
      return {};
    }
    last = {lastOutput(result), result.err,
            failedStep(d, table, result, started, "ping ", FlashStep::ping)};
    // Before discovery moves the addresses on; also after the fourth failure.
    giveHints(d.host, hints(last.failed, {}, d.host.windows));
    // A host with a single address still gets true here, so all four attempts can use the same
    // pair. After the fourth failure the addresses have moved on as well, and the dialogue keeps
    // the new ones.
    if (!getServerAndBoardIP(d.host.interfaces, d.settings.serverIp, d.settings.boardIp)) {
      last.noAddressLeft = true;
      return last;
    }
    movedBoardAddress(d.host, d.settings.boardIp);
  }
  return last;
}

}  // namespace zel::flashing
