/*
 * Turns a status into an error, treating an absent status and code 0 alike as no error.
 */
#include "expect/status.h"

namespace zel::expect {

std::optional<zel::Error> Status::Err() const {
  if (code == kCodeOK) {
    return std::nullopt;
  }
  return zel::Error::status(code, msg);
}

std::optional<Error> Err(const std::optional<Status>& status) {
  if (!status) {
    return std::nullopt;
  }
  return status->Err();
}

}  // namespace zel::expect
