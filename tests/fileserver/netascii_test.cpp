/*
 * Runs short texts through NetasciiReader and checks both the converted bytes and where each read
 * stops. PieceReader limits what the source hands over per call and the buffer size in readAll
 * limits what the converter may return, so a '|' in an expected string marks a boundary between
 * two reads.
 */
#include "fileserver/netascii.h"

#include <string>

#include <gtest/gtest.h>

namespace zel::fileserver {
namespace {

// Yields its text in pieces of at most `piece` bytes.
class PieceReader final : public Reader {
 public:
  PieceReader(std::string text, std::size_t piece) : text_(std::move(text)), piece_(piece) {}
  std::expected<std::size_t, Error> read(std::span<char> buffer) override {
    // The end is reported as an error, never as a count of 0, and again on each later call.
    if (at_ == text_.size()) {
      return std::unexpected(Error::endOfFile());
    }
    auto n = std::min({buffer.size(), piece_, text_.size() - at_});
    text_.copy(buffer.data(), n, at_);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

// Everything the reader yields, read into buffers of `bufferSize` bytes; the pieces joined by '|'.
std::string readAll(Reader& reader, std::size_t bufferSize) {
  std::string out;
  std::string buffer(bufferSize, '\0');
  for (;;) {
    auto n = reader.read(buffer);
    if (!n) {
      EXPECT_TRUE(n.error().isEndOfFile());
      return out;
    }
    // A reader that kept returning 0 would keep this loop running for ever.
    EXPECT_GT(*n, 0u);
    if (!out.empty()) {
      out += '|';
    }
    out.append(buffer.data(), *n);
  }
}

TEST(NetasciiReader, ConvertsLineEnds) {
  using namespace std::string_literals;
  // Texts holding a NUL need the `s` suffix, or the string would stop there. In "pair split by the
  // buffer", "ab\n" becomes four bytes: three fill the buffer and the "\n" waits for the next
  // read.
  static const struct {
    const char* name;
    std::string input;
    std::size_t piece;
    std::size_t bufferSize;
    std::string expected;
  } cases[] = {
      {"plain", "abc", 100, 100, "abc"},
      {"line feed", "a\nb", 100, 100, "a\r\nb"},
      {"carriage return", "a\rb", 100, 100, "a\r\0b"s},
      {"both", "a\r\nb", 100, 100, "a\r\0\r\nb"s},
      {"empty", "", 100, 100, ""},
      {"pair split by the buffer", "ab\n", 100, 3, "ab\r|\n"},
      {"CR last in a buffer", "ab\rc", 100, 3, "ab\r|\0c"s},
      {"input in pieces", "a\nb\rc", 1, 100, "a|\r\n|b|\r\0|c"s},
      {"only line feeds", "\n\n", 100, 1, "\r|\n|\r|\n"},
  };
  for (const auto& c : cases) {
    PieceReader inner(c.input, c.piece);
    NetasciiReader reader(inner);
    EXPECT_EQ(readAll(reader, c.bufferSize), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace zel::fileserver
