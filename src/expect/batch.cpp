#include "expect/batch.h"

namespace zel::expect {

std::expected<std::shared_ptr<const RE2>, Error> Case::RE() {
  if (R && !R->ok()) {
    return std::unexpected(Error::plain(R->error()));
  }
  return R;
}

TagStatus Case::Tag() {
  if (T) {
    return T();
  }
  return TagStatus{TagNone, NewStatusf(kCodeOK, "no Tag set")};
}

}  // namespace zel::expect
