/*
 * Cuts the output passing through the terminal into lines, across pieces, and calls back once for
 * each line that equals the reset request.
 */
#include "sim/user.h"

namespace zel::sim {

void User::read(std::string_view printed) {
  int requests = 0;
  {
    std::lock_guard lock(mu_);
    for (char c : printed) {
      if (c != '\n') {
        line_ += c;
        continue;
      }
      if (line_.ends_with('\r')) {
        line_.pop_back();
      }
      if (line_ == kResetRequest) {
        ++requests;
      }
      line_.clear();
    }
  }
  // Runs after mu_ is released, so a callback that prints can re-enter read() without deadlock.
  for (; requests > 0; --requests) {
    onRequest_();
  }
}

std::streamsize WatchedTerminal::Tee::xsputn(const char* s, std::streamsize n) {
  const std::string_view piece(s, static_cast<std::size_t>(n));
  // The user never reads a piece whose write failed.
  if (!shown_.write(piece)) {
    return 0;
  }
  user_.read(piece);
  return n;
}

WatchedTerminal::Tee::int_type WatchedTerminal::Tee::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) {
    return traits_type::not_eof(c);
  }
  const char ch = traits_type::to_char_type(c);
  return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

}  // namespace zel::sim
