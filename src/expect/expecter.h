// Expecter: an expect session as the rest of the program holds it (the flashing dialogue, the
// driver). Session (expect/session.h) is the implementation; tests may supply their own.
//
// Calls are made from one thread at a time: any number of send, expect, expectSwitchCase and
// expectBatch, then close last. Every wait ends: by a match, a time-out, a failed send or a far end
// that is no longer alive. A failed expectation still returns the text it gathered.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/error.h"
#include "expect/batch.h"
#include "expect/status.h"

namespace zel::expect {

// The failures that say the far end has gone (the board's USB port went away, say): an
// expectation that finds it no longer alive, and a send after the writer stopped on a failed
// write. Nothing sent or awaited on the session can succeed after either.
inline constexpr std::string_view kNotRunningText = "expect: Process not running";
inline constexpr std::string_view kWriterGoneText = "expect: writer not running";

// Whether `e` is one of those.
[[nodiscard]] inline bool farEndGone(const Error& e) {
  return e.text() == kNotRunningText || e.text() == kWriterGoneText;
}

struct ExpectResult {
  std::string output;              // everything the expectation gathered, consumed with it
  std::vector<std::string> match;  // whole match, then each group ("" for a group not taking part)
  std::optional<Error> err;

  bool ok() const { return !err; }
};

struct SwitchCaseResult {
  std::string output;
  std::vector<std::string> match;
  int index = -1;  // the taken case's position, -1 when none was taken
  std::optional<Error> err;

  bool ok() const { return !err; }
};

struct BatchResult {
  std::vector<BatchEntry> results;  // one entry per expect step reached, the failed one included
  std::optional<Error> err;

  bool ok() const { return !err; }
};

class Expecter {
 public:
  virtual ~Expecter() = default;

  // Hands `text` to the writer; returns once the writer holds it, not when it is written.
  [[nodiscard]] virtual Result send(std::string_view text) = 0;
  // Waits until the gathered text matches `re`; a negative `timeout` means the session's default.
  [[nodiscard]] virtual ExpectResult expect(const RE2& re, Duration timeout) = 0;
  // Waits until one of `cases` is taken; the first in list order wins.
  [[nodiscard]] virtual SwitchCaseResult expectSwitchCase(const CaseList& cases,
                                                          Duration timeout) = 0;
  // Runs the steps in order, each after a pause of 100 ms, and stops at the first that fails.
  // No step may be null.
  [[nodiscard]] virtual BatchResult expectBatch(const Batch& batch, Duration timeout) = 0;
  // Ends the session (calls the close function it was made with).
  [[nodiscard]] virtual Result close() = 0;
};

}  // namespace zel::expect
