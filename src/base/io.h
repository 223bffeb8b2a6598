// Byte streams: the small interfaces through which the expect engine, the console and the
// platform layer pass bytes to one another.
//
// A Reader's read blocks until at least one byte is there and returns how many it stored, or
// fails; Error::endOfFile() marks the end of the stream. A Writer writes all the bytes or fails.
// Implementations say for themselves which calls may overlap from different threads.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

#include "base/error.h"

namespace zel {

class Reader {
 public:
  virtual ~Reader() = default;
  [[nodiscard]] virtual std::expected<std::size_t, Error> read(std::span<char> buffer) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  [[nodiscard]] virtual Result write(std::string_view bytes) = 0;
};

class WriteCloser : public Writer {
 public:
  [[nodiscard]] virtual Result close() = 0;
};

}  // namespace zel
