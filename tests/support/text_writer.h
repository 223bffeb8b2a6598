// TextWriter: a Writer (base/io.h) that keeps what is written to it, or one that fails every
// write as a terminal that has gone.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace zel::test {

class TextWriter final : public Writer {
 public:
  explicit TextWriter(bool fails = false) : fails_(fails) {}
  Result write(std::string_view bytes) override {
    if (fails_) {
      return fail("terminal gone");
    }
    text += bytes;
    return {};
  }
  std::string text;

 private:
  bool fails_;
};

}  // namespace zel::test
