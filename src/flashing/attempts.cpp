#include "flashing/attempts.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "base/terminal_text.h"
#include "flashing/diagnosis.h"
#include "flashing/discovery.h"

namespace zel::flashing {
namespace {

constexpr int kAttempts = 4;

// The start of the error of a step that U-Boot refused because the flash is protected: another
// attempt meets the same protection.
constexpr std::string_view kProtectedText = "the board protects this flash";

// A line as the board sent it, without blanks and line ends around it.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// The last line of `text` that holds more than blanks; empty when none does.
std::string lastLine(std::string_view text) {
  for (std::size_t end = text.size(); end > 0;) {
    const std::size_t start = text.rfind('\n', end - 1);
    const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
    if (std::string line = trimmed(text.substr(from, end - from)); !line.empty()) {
      return line;
    }
    if (start == std::string_view::npos) {
      break;
    }
    end = start;
  }
  return {};
}

// The session as an attempt uses it, remembering the last command sent to the board before a
// failure: the step the failure is told by.
class StepWatch final : public expect::Expecter {
 public:
  explicit StepWatch(expect::Expecter& inner) : inner_(inner) {}

  Result send(std::string_view text) override {
    note(text);
    return inner_.send(text);
  }
  expect::ExpectResult expect(const RE2& re, expect::Duration timeout) override {
    return inner_.expect(re, timeout);
  }
  expect::SwitchCaseResult expectSwitchCase(const expect::CaseList& cases,
                                            expect::Duration timeout) override {
    return inner_.expectSwitchCase(cases, timeout);
  }
  expect::BatchResult expectBatch(const expect::Batch& batch, expect::Duration timeout) override {
    expect::BatchResult result = inner_.expectBatch(batch, timeout);
    // The sends before the expectation the batch failed at (the first send, when it failed
    // before any); all of them when it passed. A send that failed after an expectation passed
    // is not told apart from that expectation: the one before it is the step then.
    std::size_t reached = batch.size();
    if (!result.ok()) {
      reached = result.results.empty()
                    ? 1
                    : static_cast<std::size_t>(std::max(result.results.back().index, 0));
    }
    for (std::size_t i = 0; i < reached && i < batch.size(); ++i) {
      if (batch[i]->command() == expect::kBatchSend) {
        note(batch[i]->argument());
      }
    }
    return result;
  }
  Result close() override { return inner_.close(); }

  // The last command sent in this attempt, without its line end; empty before any.
  const std::string& lastCommand() const { return command_; }
  // A new attempt begins.
  void newAttempt() { command_.clear(); }

 private:
  void note(std::string_view sent) {
    // A bare Enter (the one that wakes the shell) tells nothing, nor does a Ctrl-C: the one that
    // stops a ping or a download gone quiet comes after the command that failed.
    if (std::string command = trimmed(sent); !command.empty() && command != "\x03") {
      command_ = std::move(command);
    }
  }

  expect::Expecter& inner_;
  std::string command_;
};

// Where the journal stands before an attempt.
std::size_t journalMark(const Host& host) {
  return host.journal ? host.journal->mark() : 0;
}

// The hints after the failed attempt `result`, judged with the file server's records since
// `mark`. A failed ping has had its hint already, as the address set-up failed.
void hintAfter(const FlashResult& result, std::size_t mark, const Host& host) {
  if (result.failed.step == FlashStep::ping || !host.journal) {
    return;
  }
  giveHints(host, hints(result.failed, host.journal->since(mark), host.windows,
                        host.journal->crowdingSince(result.failed.started)));
}

// Whether the board's port went away in the failed attempt `result`: the session says so, or
// the port is no longer listed.
bool portWentAway(const FlashResult& result, const Host& host) {
  return expect::farEndGone(*result.err) || (host.portGone && host.portGone());
}

// Why no other attempt can follow `result`, in words; empty when one can. `gone`: the board's
// port went away.
std::string_view whyNoRetry(const FlashResult& result, bool gone) {
  if (result.noAddressLeft) {
    return "this computer has no usable network address";
  }
  if (gone) {
    return "the board's serial port went away";
  }
  if (result.consoleSilent) {
    return "the board's console does not answer at its bootloader prompt";
  }
  if (result.err->text().starts_with(kProtectedText)) {
    return "the flash stays protected";
  }
  return {};
}

// The cause as the user reads it: the engine's words for a console that went away (its failure,
// or the time-out of a port that is no longer there) say nothing to a user.
std::string causeOf(const FlashResult& result, bool gone) {
  if (gone) {
    return "the board's serial port went away: was the USB cable pulled, or did the board lose "
           "power?";
  }
  return shownOnTerminal(result.err->text());
}

}  // namespace

AttemptsOutcome runFlashingAttempts(expect::Expecter& exp, FlashSettings settings, bool interactive,
                                    const Host& host, FlashRecord record) {
  StepWatch watched(exp);
  const auto ended = [&](AttemptsOutcome::End end, std::string failure = {}) {
    return AttemptsOutcome{end, std::move(record), std::move(failure)};
  };
  int attempt = 1;
  std::size_t mark = journalMark(host);
  FlashResult result = flash(watched, settings, host, record);
  bool gone = !result.ok() && portWentAway(result, host);
  while (!result.ok() && attempt < kAttempts && whyNoRetry(result, gone).empty()) {
    // A bootloader being written is written again with the addresses that reached the board:
    // discovery could move them away from it.
    NextAddress next = NextAddress::kept;
    const bool moveOn = !record.beingWrittenByThisRun(Region::bootloader);
    if (moveOn) {
      next = moveToNextAddress(host.interfaces, settings.serverIp, settings.boardIp);
      if (next == NextAddress::none) {
        result.noAddressLeft = true;
        break;  // the failure is the run's, told below
      }
    }
    if (next == NextAddress::moved) {
      movedBoardAddress(host, settings.boardIp);
    }
    host.out.line(shownOnTerminal(result.output, Shown::lines));
    host.out.line(causeOf(result, gone));
    hintAfter(result, mark, host);
    if (moveOn && next == NextAddress::kept) {
      host.out.line(fmt::format(
          "This computer has no other address: trying again with {} as server address and {} as "
          "board address",
          settings.serverIp, settings.boardIp));
    }
    ++attempt;
    mark = journalMark(host);
    watched.newAttempt();
    result = flash(watched, settings, host, record, result.promptName);
    gone = !result.ok() && portWentAway(result, host);
  }
  if (result.ok()) {
    host.out.line("All done! Enjoy your updated " + settings.targetBoard);
    if (!interactive) {
      host.pace.sleep(kClosingWait);
    }
    return ended(AttemptsOutcome::End::updated);
  }

  // The real failure of the last attempt: the step, the cause, the board's own line and the
  // hints, on standard error.
  const std::string_view stop = whyNoRetry(result, gone);
  const std::string step = watched.lastCommand().empty()
                               ? std::string()
                               : fmt::format(" at \"{}\"", shownOnTerminal(watched.lastCommand()));
  std::string failure =
      fmt::format("attempt {} of {} failed{}: {}", attempt, kAttempts, step, causeOf(result, gone));
  if (!stop.empty() && attempt < kAttempts) {
    failure += fmt::format(" (no attempt can follow: {})", stop);
  }
  if (host.err) {
    host.err->line("The update failed: " + failure);
    const std::string boardLine =
        result.failed.boardLine.empty() ? lastLine(result.output) : result.failed.boardLine;
    if (!boardLine.empty() && !gone) {
      host.err->line(fmt::format("The board's last line: \"{}\"", shownOnTerminal(boardLine)));
    }
    hintAfter(result, mark, host);
  }

  using End = AttemptsOutcome::End;
  const End end = result.noAddressLeft ? End::noAddressLeft : gone ? End::portGone : End::failed;
  if (end == End::failed && !interactive && !record.beingWritten(Region::bootloader)) {
    host.pace.sleep(kClosingWait);
  }
  AttemptsOutcome outcome = ended(end, std::move(failure));
  outcome.silent = result.consoleSilent;
  return outcome;
}

}  // namespace zel::flashing
