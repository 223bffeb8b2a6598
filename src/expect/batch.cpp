/*
 * Turns a Case's stored expression and tag function into the answers an expectation asks for.
 */
#include "expect/batch.h"

namespace zel::expect {

std::expected<std::shared_ptr<const RE2>, Error> Case::expression() {
  // A null regex passes through as a value, not an error.
  if (regex && !regex->ok()) {
    return std::unexpected(Error::plain(regex->error()));
  }
  return regex;
}

TagStatus Case::tagStatus() {
  if (tag) {
    return tag();
  }
  return TagStatus{TagNone, NewStatusf(kCodeOK, "no Tag set")};
}

}  // namespace zel::expect
