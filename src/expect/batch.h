// Cases and batch steps: what ExpectSwitchCase and ExpectBatch are given.
//
// A Caser is one alternative of ExpectSwitchCase; Case is the engine's own. A Batcher is one step
// of a batch; BSnd (send), BExp (expect one expression) and BCas (expect one of several cases)
// are the engine's own. Cases and steps are held through shared_ptr: a Case's retry budget is the
// caller's and is used up across calls, so the engine never copies a case. None of these types is
// thread-safe; an expectation uses them from its calling thread only.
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
  [[nodiscard]] virtual std::expected<std::shared_ptr<const RE2>, Error> RE() = 0;
  // The text sent when the case is taken (empty: nothing is sent). \k stands for group k.
  virtual std::string String() = 0;
  // The tag and the status of the case.
  virtual TagStatus Tag() = 0;
  // Whether the case may be taken again (TagContinue) or at all (TagNext).
  virtual bool Retry() = 0;
};

using CaseList = std::vector<std::shared_ptr<Caser>>;

class Case final : public Caser {
 public:
  Case() = default;
  explicit Case(std::shared_ptr<const RE2> r, std::string s = {}, std::function<TagStatus()> t = {},
                int rt = 0)
      : R(std::move(r)), S(std::move(s)), T(std::move(t)), Rt(rt) {}

  // R; the expression's own error when R did not compile.
  std::expected<std::shared_ptr<const RE2>, Error> RE() override;
  std::string String() override { return S; }
  // T's answer; without T, TagNone with a Status of code 0 and the message "no Tag set".
  TagStatus Tag() override;
  // Whether Rt was above 0 before the call; Rt goes down by one on every call, also below 0.
  bool Retry() override { return Rt-- > 0; }

  std::shared_ptr<const RE2> R;  // null: the case never matches
  std::string S;                 // send text
  std::function<TagStatus()> T;  // tag function, may be empty
  int Rt = 0;                    // retry budget
};

// Command codes of Batcher::Cmd().
inline constexpr int kBatchSend = 0;        // send Arg()
inline constexpr int kBatchExpect = 1;      // expect the expression Arg() within Timeout()
inline constexpr int kBatchSwitchCase = 2;  // expect one of Cases() within Timeout()

class Batcher {
 public:
  virtual ~Batcher() = default;
  virtual int Cmd() const = 0;
  virtual std::string Arg() const = 0;
  // The step's time-out; negative: the batch's time-out.
  virtual Duration Timeout() const = 0;
  virtual CaseList Cases() const = 0;
  // Called by ExpectBatch on its thread when the step starts (after its pause) and when it has
  // ended, passed or failed; never for a step the batch does not reach. Nothing by default: a
  // step that wants the caller to see its wait (a progress display) says so here.
  virtual void Begin() const {}
  virtual void End() const {}
};

using Batch = std::vector<std::shared_ptr<Batcher>>;

// Send S, unchanged.
class BSnd final : public Batcher {
 public:
  explicit BSnd(std::string s) : S(std::move(s)) {}
  int Cmd() const override { return kBatchSend; }
  std::string Arg() const override { return S; }
  Duration Timeout() const override { return Duration{0}; }
  CaseList Cases() const override { return {}; }

  std::string S;
};

// Expect the expression R (its source, compiled when the step runs) within the batch's time-out.
class BExp final : public Batcher {
 public:
  explicit BExp(std::string r) : R(std::move(r)) {}
  int Cmd() const override { return kBatchExpect; }
  std::string Arg() const override { return R; }
  Duration Timeout() const override { return Duration{-1}; }
  CaseList Cases() const override { return {}; }

  std::string R;
};

// Expect one of the cases C within T (negative: the batch's time-out).
class BCas final : public Batcher {
 public:
  explicit BCas(CaseList c, Duration t = Duration{-1}) : C(std::move(c)), T(t) {}
  int Cmd() const override { return kBatchSwitchCase; }
  std::string Arg() const override { return {}; }
  Duration Timeout() const override { return T; }
  CaseList Cases() const override { return C; }

  CaseList C;
  Duration T;
};

// The result of one expect step of a batch.
struct BatchRes {
  int Idx = 0;                     // the step's position, counted over all steps from 0
  std::string Output;              // everything the expectation gathered
  std::vector<std::string> Match;  // whole match, then each group; empty when nothing matched
};

}  // namespace zel::expect
