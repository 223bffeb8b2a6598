// Cases and batch steps: what expectSwitchCase and expectBatch are given.
//
// A Caser is one alternative of expectSwitchCase; Case is the engine's own. A Batcher is one step
// of a batch; SendStep (send), ExpectStep (expect one expression) and CasesStep (expect one of
// several cases) are the engine's own. Cases and steps are held through shared_ptr: a Case's retry
// budget is the caller's and is used up across calls, so the engine never copies a case. None of
// these types is thread-safe; an expectation uses them from its calling thread only.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "base/error.h"
#include "expect/status.h"

namespace zel::expect {

class Caser {
 public:
  virtual ~Caser() = default;
  // The compiled expression (null: the case never matches), or the error that stops the call.
  [[nodiscard]] virtual std::expected<std::shared_ptr<const RE2>, Error> expression() = 0;
  // The text sent when the case is taken (empty: nothing is sent). \k stands for group k.
  virtual std::string sendText() = 0;
  // The tag and the status of the case.
  virtual TagStatus tagStatus() = 0;
  // Whether the case may be taken again (TagContinue) or at all (TagNext).
  virtual bool retry() = 0;
};

using CaseList = std::vector<std::shared_ptr<Caser>>;

class Case final : public Caser {
 public:
  Case() = default;
  explicit Case(std::shared_ptr<const RE2> r, std::string s = {}, std::function<TagStatus()> t = {},
                int rt = 0)
      : regex(std::move(r)), reply(std::move(s)), tag(std::move(t)), retries(rt) {}

  // regex; the expression's own error when regex did not compile.
  std::expected<std::shared_ptr<const RE2>, Error> expression() override;
  std::string sendText() override { return reply; }
  // tag's answer; without tag, TagNone with a Status of code 0 and the message "no Tag set".
  TagStatus tagStatus() override;
  // Whether retries was above 0 before the call; retries goes down by one on every call, also
  // below 0.
  bool retry() override { return retries-- > 0; }

  std::shared_ptr<const RE2> regex;  // null: the case never matches
  std::string reply;                 // send text
  std::function<TagStatus()> tag;    // tag function, may be empty
  int retries = 0;                   // retry budget
};

// Command codes of Batcher::command().
inline constexpr int kBatchSend = 0;        // send argument()
inline constexpr int kBatchExpect = 1;      // expect the expression argument() within timeout()
inline constexpr int kBatchSwitchCase = 2;  // expect one of cases() within timeout()

class Batcher {
 public:
  virtual ~Batcher() = default;
  virtual int command() const = 0;
  virtual std::string argument() const = 0;
  // The step's time-out; negative: the batch's time-out.
  virtual Duration timeout() const = 0;
  virtual CaseList cases() const = 0;
  // Called by expectBatch on its thread when the step starts (after its pause) and when it has
  // ended, passed or failed; never for a step the batch does not reach. Nothing by default: a
  // step that wants the caller to see its wait (a progress display) says so here.
  virtual void onBegin() const {}
  virtual void onEnd() const {}
};

using Batch = std::vector<std::shared_ptr<Batcher>>;

// Send `text`, unchanged.
class SendStep final : public Batcher {
 public:
  explicit SendStep(std::string text) : text_(std::move(text)) {}
  int command() const override { return kBatchSend; }
  std::string argument() const override { return text_; }
  Duration timeout() const override { return Duration{0}; }
  CaseList cases() const override { return {}; }

 private:
  std::string text_;
};

// Expect the expression `pattern` (its source, compiled when the step runs) within the batch's
// time-out.
class ExpectStep final : public Batcher {
 public:
  explicit ExpectStep(std::string pattern) : pattern_(std::move(pattern)) {}
  int command() const override { return kBatchExpect; }
  std::string argument() const override { return pattern_; }
  Duration timeout() const override { return Duration{-1}; }
  CaseList cases() const override { return {}; }

 private:
  std::string pattern_;
};

// Expect one of `cases` within `timeout` (negative: the batch's time-out).
class CasesStep final : public Batcher {
 public:
  explicit CasesStep(CaseList cases, Duration timeout = Duration{-1})
      : cases_(std::move(cases)), timeout_(timeout) {}
  int command() const override { return kBatchSwitchCase; }
  std::string argument() const override { return {}; }
  Duration timeout() const override { return timeout_; }
  CaseList cases() const override { return cases_; }

 private:
  CaseList cases_;
  Duration timeout_;
};

// The result of one expect step of a batch.
struct BatchEntry {
  int index = 0;                   // the step's position, counted over all steps from 0
  std::string output;              // everything the expectation gathered
  std::vector<std::string> match;  // whole match, then each group; empty when nothing matched
  int caseIndex = 0;  // of a CasesStep: the position of the case taken (-1: none); else 0
};

}  // namespace zel::expect
