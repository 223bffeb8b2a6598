// Status, Tag and TimeoutError: the outcomes an expectation can end with.
//
// A Status is an error value with a code numbered like the gRPC status codes (the engine itself
// uses 0, OK, and 2, UNKNOWN) and a message. Err() turns it into a zel::Error of kind status, or
// into no error when its code is 0. A Tag tells the engine what a taken case does next.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"

namespace zel::expect {

// Time-outs and intervals; a negative time-out means the session's default.
using Duration = std::chrono::nanoseconds;

inline constexpr std::uint32_t kCodeOK = 0;
inline constexpr std::uint32_t kCodeUnknown = 2;

struct Status {
  std::uint32_t code = kCodeOK;
  std::string msg;

  // No error when the code is 0, else this status as a zel::Error of kind status.
  [[nodiscard]] std::optional<zel::Error> Err() const;
  // The message.
  const std::string& Error() const { return msg; }
};

// A Status whose message is formatted from `format` and `args` ({fmt} syntax).
template <typename... Args>
[[nodiscard]] Status NewStatusf(std::uint32_t code, fmt::format_string<Args...> format,
                                Args&&... args) {
  return Status{code, fmt::format(format, std::forward<Args>(args)...)};
}

// No error when `status` is absent or its code is 0, else the status as an error.
[[nodiscard]] std::optional<Error> Err(const std::optional<Status>& status);

// What a taken case does next. Values outside 0..4 are possible (a Caser may return any int) and
// end the expectation with an UNKNOWN status.
enum Tag : int {
  TagOK = 0,        // the expectation ends; its error is the case's status
  TagFail = 1,      // handled as TagOK
  TagContinue = 2,  // retry() true: the expectation goes on; false: as TagOK
  TagNext = 3,      // taken only while retry() answers true; the expectation goes on
  TagNone = 4,      // handled as TagOK
};

// A Caser's tagStatus() answer: the tag and the case's status (absent: none).
struct TagStatus {
  Tag tag = TagNone;
  std::optional<Status> status;
};

// The error of an expectation that ran out of time: "expect: timer expired after N seconds",
// with the time-out in whole seconds, the fraction dropped.
[[nodiscard]] inline Error TimeoutError(Duration timeout) {
  return Error::timeout(timeout);
}

}  // namespace zel::expect
