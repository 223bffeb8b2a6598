// The waiting side of a session: expect, expectSwitchCase and expectBatch.
#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <glog/logging.h>

#include "expect/session.h"
#include "expect/text.h"

namespace zel::expect {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kAccumulatorReserve = 50000;

// The match list of the leftmost-first match of `re` in `text`: the whole match, then each group
// ("" for a group that took no part); nothing without a match.
std::optional<std::vector<std::string>> search(const RE2& re, std::string_view text) {
  const int groups = re.NumberOfCapturingGroups();
  if (groups < 0) {
    return std::nullopt;
  }
  std::vector<re2::StringPiece> parts(static_cast<std::size_t>(groups) + 1);
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, parts.data(), groups + 1)) {
    return std::nullopt;
  }
  std::vector<std::string> match;
  match.reserve(parts.size());
  for (const re2::StringPiece& part : parts) {
    match.emplace_back(part.data() == nullptr ? std::string() : std::string(part));
  }
  return match;
}

// `now` + `d`, saturated at the clock's end for time-outs too long to add.
Clock::time_point later(Clock::time_point now, Duration d) {
  if (d > Clock::time_point::max() - now) {
    return Clock::time_point::max();
  }
  return now + d;
}

// The first tick of the ticker started at `start` that is later than `now`.
Clock::time_point nextTickAfter(Clock::time_point start, Duration interval, Clock::time_point now) {
  const auto ticks = (now - start) / interval + 1;
  return start + ticks * interval;
}

}  // namespace

SwitchCaseResult Session::expectSwitchCase(const CaseList& cases, Duration limit) {
  std::vector<std::shared_ptr<const RE2>> expressions;
  expressions.reserve(cases.size());
  for (const std::shared_ptr<Caser>& c : cases) {
    if (!c) {
      expressions.emplace_back();
      continue;
    }
    auto re = c->expression();
    if (!re) {
      return SwitchCaseResult{"", {""}, -1, re.error()};
    }
    expressions.push_back(*re);
  }

  const Duration settled = limit < 0ns ? timeout_ : limit;
  Duration interval = std::min(chkDuration_, settled / 4);
  if (interval <= 0ns) {
    interval = 1ns;
  }
  Clock::time_point timerAt = later(Clock::now(), settled);
  const Clock::time_point tickerStart = Clock::now();
  Clock::time_point tickAt = tickerStart + interval;

  std::string acc;
  acc.reserve(kAccumulatorReserve);
  drain(acc);

  for (;;) {
    // Match pass: the first case in list order that is taken wins.
    for (std::size_t i = 0; i < expressions.size(); ++i) {
      if (!expressions[i]) {
        continue;
      }
      std::optional<std::vector<std::string>> match = search(*expressions[i], acc);
      if (!match) {
        continue;
      }
      Caser& taken = *cases[i];
      TagStatus ts = taken.tagStatus();
      if (ts.tag == TagNext && !taken.retry()) {
        continue;
      }
      if (std::optional<SwitchCaseResult> done =
              takeCase(taken, ts, *expressions[i], std::move(*match), static_cast<int>(i), acc)) {
        return std::move(*done);
      }
      break;  // no new match pass before the next wait
    }

    // The liveness check runs after every match pass.
    if (!opt_.check() && drain(acc) == 0) {
      return SwitchCaseResult{std::move(acc), {}, -1, Error::plain(std::string(kNotRunningText))};
    }

    // Wait for the timer, the ticker or the reader's signal. When the timer is due it is taken
    // first, and only its drain restarts it, and only when that drain found new bytes.
    const bool signalled = rcv_.waitUntil(std::min(timerAt, tickAt));
    const Clock::time_point now = Clock::now();
    if (now >= timerAt) {
      if (drain(acc) == 0) {
        return SwitchCaseResult{std::move(acc), {}, -1, TimeoutError(settled)};
      }
      timerAt = later(now, settled);
    } else if (signalled) {
      drain(acc);
    } else if (now >= tickAt) {
      drain(acc);
      tickAt = nextTickAfter(tickerStart, interval, now);
    }
  }
}

std::optional<SwitchCaseResult> Session::takeCase(Caser& taken, const TagStatus& ts, const RE2& re,
                                                  std::vector<std::string> match, int index,
                                                  std::string& acc) {
  if (verbose_) {
    const std::string head =
        fmt::format("Match for RE: {} found: {} Buffer: ", quote(re.pattern()), quote(match));
    verboseLine(head + acc + "\n", head + quote(acc), false);
  }
  // Everything drained so far is consumed, text after the match included.
  std::string gathered = std::move(acc);
  acc = std::string();

  std::string sendText = taken.sendText();
  if (match.size() > 1 && !sendText.empty()) {
    sendText = expandSendText(std::move(sendText), match);
  }
  if (!sendText.empty()) {
    if (Result sent = send(sendText); !sent) {
      return SwitchCaseResult{std::move(gathered), std::move(match), index,
                              Error::plain(fmt::format("failed to send: {} err: {}",
                                                       quote(sendText), sent.error().text()))};
    }
  }
  switch (ts.tag) {
    case TagOK:
    case TagFail:
    case TagNone:
      break;
    case TagContinue:
      if (taken.retry()) {
        return std::nullopt;
      }
      break;
    case TagNext:
      return std::nullopt;
    default:
      return SwitchCaseResult{
          std::move(gathered), std::move(match), index,
          NewStatusf(kCodeUnknown, "Tag: {} unknown, err: {}", static_cast<int>(ts.tag),
                     ts.status ? ts.status->msg : std::string("<nil>"))
              .Err()};
  }
  return SwitchCaseResult{std::move(gathered), std::move(match), index, Err(ts.status)};
}

ExpectResult Session::expect(const RE2& re, Duration limit) {
  // The caller keeps `re`; the case holds it without owning it.
  auto single =
      std::make_shared<Case>(std::shared_ptr<const RE2>(std::shared_ptr<const RE2>(), &re));
  SwitchCaseResult r = expectSwitchCase({single}, limit);
  return ExpectResult{std::move(r.output), std::move(r.match), std::move(r.err)};
}

BatchResult Session::expectBatch(const Batch& batch, Duration limit) {
  BatchResult result;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    std::this_thread::sleep_for(stepPause_);
    const Batcher& step = *batch[i];
    step.onBegin();
    struct Ended {
      const Batcher& step;
      ~Ended() { step.onEnd(); }
    } ended{step};
    const Duration stepTimeout = step.timeout() < 0ns ? limit : step.timeout();
    switch (step.command()) {
      case kBatchSend: {
        if (Result sent = send(step.argument()); !sent) {
          result.err = sent.error();
          return result;
        }
        break;
      }
      case kBatchExpect: {
        RE2 re(step.argument(), RE2::Quiet);
        if (!re.ok()) {
          result.err = Error::plain(re.error());
          return result;
        }
        ExpectResult r = expect(re, stepTimeout);
        result.results.push_back(
            BatchEntry{static_cast<int>(i), std::move(r.output), std::move(r.match)});
        if (r.err) {
          result.err = std::move(r.err);
          return result;
        }
        break;
      }
      case kBatchSwitchCase: {
        SwitchCaseResult r = expectSwitchCase(step.cases(), stepTimeout);
        result.results.push_back(
            BatchEntry{static_cast<int>(i), std::move(r.output), std::move(r.match), r.index});
        if (r.err) {
          result.err = std::move(r.err);
          return result;
        }
        break;
      }
      default:
        result.err = Error::plain(fmt::format("unknown command:{}", step.command()));
        return result;
    }
  }
  return result;
}

}  // namespace zel::expect
