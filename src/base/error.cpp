/*
 * Formats the texts of time-outs and wrapped errors.
 */
#include "base/error.h"

#include <fmt/format.h>

namespace zel {

Error Error::timeout(std::chrono::nanoseconds after) {
  Error e(Kind::timeout,
          fmt::format("expect: timer expired after {} seconds",
                      std::chrono::duration_cast<std::chrono::seconds>(after).count()));
  // Keeps the fraction the text drops: 1500 ms reads "1 seconds", but duration() still gives 1500
  // ms.
  e.duration_ = after;
  return e;
}

Error Error::wrapped(std::string_view context) const {
  Error e = *this;
  e.text_ = fmt::format("{}: {}", context, text_);
  return e;
}

}  // namespace zel
