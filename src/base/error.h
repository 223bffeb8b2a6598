// Error: the one failure value that every module returns.
//
// An Error carries its text and its kind. The expect engine needs to tell a Status (with a code
// numbered like gRPC's status codes) and a time-out apart from a plain failure; a reader needs to
// tell end of input apart. Wrapping puts a short context in front of the text ("context: inner")
// and keeps the inner kind, code and duration, so a caller can still ask what happened.
//
// Errors are small values: copy them freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace zel {

class Error {
 public:
  enum class Kind { plain, status, timeout, endOfFile };

  // A failure that carries only its text.
  static Error plain(std::string text) { return Error(Kind::plain, std::move(text)); }
  // A status with a code; its text is the message.
  static Error status(std::uint32_t code, std::string message) {
    Error e(Kind::status, std::move(message));
    e.code_ = code;
    return e;
  }
  // The time-out of an expectation: "expect: timer expired after N seconds", the fraction of a
  // second dropped.
  static Error timeout(std::chrono::nanoseconds after);
  // The end of a byte stream.
  static Error endOfFile() { return Error(Kind::endOfFile, "EOF"); }

  const std::string& text() const { return text_; }
  Kind kind() const { return kind_; }
  bool isTimeout() const { return kind_ == Kind::timeout; }
  bool isEndOfFile() const { return kind_ == Kind::endOfFile; }
  // The status code; 0 unless kind() is status.
  std::uint32_t code() const { return code_; }
  // The time-out; zero unless kind() is timeout.
  std::chrono::nanoseconds duration() const { return duration_; }

  // This error with `context` and ": " in front of its text.
  [[nodiscard]] Error wrapped(std::string_view context) const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::uint32_t code_ = 0;
  std::chrono::nanoseconds duration_{0};
};

// `inner` with `context` in front: "context: inner".
[[nodiscard]] inline Error wrap(std::string_view context, const Error& inner) {
  return inner.wrapped(context);
}

// The failure-or-nothing result of an operation that yields no value.
using Result = std::expected<void, Error>;

// Shorthand for returning a failure: `return fail("no such port");`.
[[nodiscard]] inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error::plain(std::move(text)));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error e) {
  return std::unexpected(std::move(e));
}

}  // namespace zel
