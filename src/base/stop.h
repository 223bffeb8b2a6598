// The two ways a run ends early, thrown where they happen and caught once, in driver::run:
//
//  - FatalStop: the message is written to standard error behind the local date and time, and the
//    run ends with status 1;
//  - ExitRequest: the message (if any) has already been printed; the run ends with the status.
//
// Only the main thread of an update throws these. Code on other threads returns errors instead.
#pragma once

#include <stdexcept>
#include <string>

namespace zel {

class FatalStop : public std::runtime_error {
 public:
  explicit FatalStop(const std::string& message) : std::runtime_error(message) {}
};

class ExitRequest : public std::exception {
 public:
  explicit ExitRequest(int status) : status_(status) {}
  int status() const { return status_; }
  const char* what() const noexcept override { return "exit requested"; }

 private:
  int status_;
};

[[noreturn]] inline void fatalStop(const std::string& message) {
  throw FatalStop(message);
}
[[noreturn]] inline void exitRun(int status) {
  throw ExitRequest(status);
}

}  // namespace zel
