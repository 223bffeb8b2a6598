#include "fileserver/netascii.h"

namespace zel::fileserver {

std::expected<std::size_t, Error> NetasciiReader::read(std::span<char> buffer) {
  std::size_t n = 0;
  if (carried_ && n < buffer.size()) {
    buffer[n++] = *carried_;
    carried_.reset();
  }
  while (n < buffer.size()) {
    if (rawPos_ == rawEnd_) {
      // Return what is converted before asking the inner reader again, so a read never waits
      // with bytes in hand.
      if (n > 0 || failure_) {
        break;
      }
      auto got = inner_.read(raw_);
      if (!got) {
        failure_ = got.error();
        break;
      }
      rawPos_ = 0;
      rawEnd_ = *got;
    }
    char c = raw_[rawPos_++];
    char second;
    if (c == '\n') {
      c = '\r';
      second = '\n';
    } else if (c == '\r') {
      second = '\0';
    } else {
      buffer[n++] = c;
      continue;
    }
    buffer[n++] = c;
    if (n < buffer.size()) {
      buffer[n++] = second;
    } else {
      carried_ = second;
    }
  }
  if (n == 0 && failure_) {
    return std::unexpected(*failure_);
  }
  return n;
}

}  // namespace zel::fileserver
