// NetasciiReader: the bytes of another reader as a netascii transfer sends them.
//
// Each line feed becomes carriage return and line feed, each carriage return becomes carriage
// return and a zero byte. When a pair does not fit into the caller's buffer, its second byte
// comes first in the next read, so a block boundary may fall inside a pair. Not thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "base/io.h"

namespace zel::fileserver {

class NetasciiReader final : public Reader {
 public:
  explicit NetasciiReader(Reader& inner) : inner_(inner) {}

  [[nodiscard]] std::expected<std::size_t, Error> read(std::span<char> buffer) override;

 private:
  Reader& inner_;
  std::array<char, 4096> raw_{};
  std::size_t rawPos_ = 0;
  std::size_t rawEnd_ = 0;
  std::optional<char> carried_;  // the second byte of a pair that did not fit
  std::optional<Error>
      failure_;  // the inner reader's failure (end of file included), not yet returned
};

}  // namespace zel::fileserver
