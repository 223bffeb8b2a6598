/*
 * Checks packet parsing, option negotiation and packet building against tables of bytes and
 * values, without a socket. Datagrams that break the format are put together by withOpcode,
 * well-formed ones by the helpers in `testing`, which also give the expected bytes for the
 * builders.
 */
#include "fileserver/packet.h"

#include <gtest/gtest.h>

#include "tftp_client.h"

namespace zel::fileserver {
namespace {

using testing::Bytes;
using testing::bytes;

// Puts the opcode in front, high byte first, and appends `rest` untouched. No final zero is added,
// so a caller that wants one must write it, in a literal with the `s` suffix.
Bytes withOpcode(std::uint16_t opcode, std::string_view rest) {
  Bytes packet{static_cast<std::uint8_t>(opcode >> 8), static_cast<std::uint8_t>(opcode)};
  packet.insert(packet.end(), rest.begin(), rest.end());
  return packet;
}

TEST(ParseRequest, FieldsAndOptions) {
  using namespace std::string_literals;
  // An octal escape takes up to three digits, hence "\0001468" for a zero followed by "1468";
  // "\01468" would begin with the character \014. The literals of "last repeat wins" are split for
  // the same reason. Opcode 257 is sent as bytes 1 and 1, so a parser looking at the low byte
  // alone would take it for a read request. The length limit is met exactly by 2 + 500 + 7 + 7 =
  // 516 bytes, where the trailing x's are a name without a value and are dropped.
  static const struct {
    const char* name;
    Bytes datagram;
    std::optional<Request> expected;
  } cases[] = {
      {"plain", withOpcode(1, "a.bin\0octet\0"s), Request{Opcode::rrq, "a.bin", "octet", {}}},
      {"no final zero", withOpcode(1, "a.bin\0octet"s), Request{Opcode::rrq, "a.bin", "octet", {}}},
      {"empty mode", withOpcode(1, "a.bin\0"s), Request{Opcode::rrq, "a.bin", "", {}}},
      {"write request", withOpcode(2, "a.bin\0octet\0"s),
       Request{Opcode::wrq, "a.bin", "octet", {}}},
      {"options", withOpcode(1, "f\0octet\0blksize\0001468\0tsize\0000\0"s),
       Request{Opcode::rrq, "f", "octet", {{"blksize", "1468"}, {"tsize", "0"}}}},
      {"last repeat wins",
       withOpcode(1,
                  "f\0octet\0blksize\0"
                  "600\0blksize\0"
                  "1024\0"s),
       Request{Opcode::rrq, "f", "octet", {{"blksize", "1024"}}}},
      {"field without partner", withOpcode(1, "f\0octet\0blksize\0001024\0tsize"s),
       Request{Opcode::rrq, "f", "octet", {{"blksize", "1024"}}}},
      {"names kept as sent", withOpcode(1, "f\0octet\0BLKSIZE\0001024\0"s),
       Request{Opcode::rrq, "f", "octet", {{"BLKSIZE", "1024"}}}},
      {"one field", withOpcode(1, "a.bin"), std::nullopt},
      {"three bytes", withOpcode(1, "a"), std::nullopt},
      {"opcode only", withOpcode(1, ""), std::nullopt},
      {"empty", Bytes{}, std::nullopt},
      {"data", withOpcode(3, "a.bin\0octet\0"s), std::nullopt},
      {"ack", withOpcode(4, "\0\1"s), std::nullopt},
      {"error", withOpcode(5, "\0\1x\0"s), std::nullopt},
      {"oack", withOpcode(6, "blksize\0001024\0"s), std::nullopt},
      {"opcode 0", withOpcode(0, "a.bin\0octet\0"s), std::nullopt},
      {"opcode 7", withOpcode(7, "a.bin\0octet\0"s), std::nullopt},
      {"opcode 257", withOpcode(257, "a.bin\0octet\0"s), std::nullopt},
      {"516 bytes", withOpcode(1, std::string(500, 'a') + "\0octet\0"s + std::string(7, 'x')),
       Request{Opcode::rrq, std::string(500, 'a'), "octet", {}}},
      {"517 bytes", withOpcode(1, std::string(500, 'a') + "\0octet\0"s + std::string(8, 'x')),
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseRequest(c.datagram), c.expected) << c.name;
  }
}

TEST(ParseClientPacket, Kinds) {
  using namespace std::string_literals;
  using Kind = ClientPacket::Kind;
  // The two bytes differ, so a swapped order would show up as 0x3412.
  EXPECT_EQ(parseClientPacket(testing::ack(0x1234))->block, 0x1234);
  EXPECT_EQ(parseClientPacket(testing::ack(7))->kind, Kind::ack);

  auto error = parseClientPacket(testing::errorPacket(3, "disk full"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, Kind::error);
  EXPECT_EQ(error->errorCode, 3);
  EXPECT_EQ(error->errorMessage, "disk full");
  // Five bytes are enough for an ERROR: code and an empty message without its zero byte.
  auto shortError = parseClientPacket(withOpcode(5, "\0\2x"s));
  ASSERT_TRUE(shortError);
  EXPECT_EQ(shortError->errorMessage, "x");

  auto oack = parseClientPacket(testing::oack({{"blksize", "600"}}));
  ASSERT_TRUE(oack);
  EXPECT_EQ(oack->kind, Kind::oack);
  // The parentheses keep the macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(oack->options, (Options{{"blksize", "600"}}));

  // Well-formed packets that a client has no reason to send during a transfer still parse, as
  // `other`, unlike the ones below that give nothing.
  EXPECT_EQ(parseClientPacket(testing::data(1, "abc"))->kind, Kind::other);
  EXPECT_EQ(parseClientPacket(testing::rrq("a"))->kind, Kind::other);

  // Not parsable: ignored by a transfer.
  EXPECT_FALSE(parseClientPacket(withOpcode(5, "\0\2"s)));  // an ERROR of 4 bytes
  // Three bytes in all: half of the block number is absent.
  EXPECT_FALSE(parseClientPacket(withOpcode(4, "\1"s)));
  // 0 and 7 lie just outside the valid opcodes 1 to 6.
  EXPECT_FALSE(parseClientPacket(withOpcode(0, "\0\1"s)));
  EXPECT_FALSE(parseClientPacket(withOpcode(7, "\0\1"s)));
}

TEST(Negotiate, Options) {
  using Acks = std::vector<std::pair<std::string, std::string>>;
  // A blksize counts only as plain digits from 512 to 65464; otherwise the block size stays 512
  // and the option is left out of the answer. A tsize that reads as zero is answered with the file
  // size, if that is known and not 0; other text is echoed. In netascii the exact text "0" gets no
  // answer, while "00" is echoed. The "huge" value does not fit in 64 bits, and 5368709121 would
  // become 1073741825 if cut to 32.
  static const struct {
    const char* name;
    Options options;
    bool netascii;
    // Nothing here means that the size cannot be told, which differs from a known size of 0,
    // though neither is acknowledged.
    std::optional<std::int64_t> fileSize;
    std::size_t blockSize;
    // A list of pairs, so the comparison covers the order as well as the text.
    Acks acknowledged;
  } cases[] = {
      {"blksize and tsize",
       {{"blksize", "1468"}, {"tsize", "0"}},
       false,
       6946820,
       1468,
       {{"blksize", "1468"}, {"tsize", "6946820"}}},
      {"smallest", {{"blksize", "512"}}, false, 1, 512, {{"blksize", "512"}}},
      {"largest", {{"blksize", "65464"}}, false, 1, 65464, {{"blksize", "65464"}}},
      {"client's own text", {{"blksize", "01024"}}, false, 1, 1024, {{"blksize", "01024"}}},
      {"too small", {{"blksize", "256"}}, false, 1, 512, {}},
      {"511", {{"blksize", "511"}}, false, 1, 512, {}},
      {"65465", {{"blksize", "65465"}}, false, 1, 512, {}},
      {"too large", {{"blksize", "70000"}}, false, 1, 512, {}},
      {"not a number", {{"blksize", "big"}}, false, 1, 512, {}},
      {"sign", {{"blksize", "+1024"}}, false, 1, 512, {}},
      {"blank", {{"blksize", " 1024"}}, false, 1, 512, {}},
      {"empty", {{"blksize", ""}}, false, 1, 512, {}},
      {"huge", {{"blksize", "184467440737095516160"}}, false, 1, 512, {}},
      {"upper case name", {{"BLKSIZE", "1024"}, {"TSIZE", "0"}}, false, 1, 512, {}},
      {"timeout", {{"timeout", "1"}}, false, 1, 512, {}},
      {"unknown", {{"multicast", ""}}, false, 1, 512, {}},
      {"empty file", {{"tsize", "0"}}, false, 0, 512, {}},
      {"empty file with blksize",
       {{"tsize", "0"}, {"blksize", "1024"}},
       false,
       0,
       1024,
       {{"blksize", "1024"}}},
      {"zeros read as 0", {{"tsize", "000"}}, false, 42, 512, {{"tsize", "42"}}},
      {"netascii 0", {{"tsize", "0"}}, true, 42, 512, {}},
      {"netascii 00", {{"tsize", "00"}}, true, 42, 512, {{"tsize", "00"}}},
      {"client's size", {{"tsize", "12345"}}, false, 42, 512, {{"tsize", "12345"}}},
      {"client's text", {{"tsize", "abc"}}, false, 42, 512, {{"tsize", "abc"}}},
      {"size unknown", {{"tsize", "0"}}, false, std::nullopt, 512, {}},
      {"beyond 4 GiB", {{"tsize", "0"}}, false, 5368709121, 512, {{"tsize", "5368709121"}}},
  };
  for (const auto& c : cases) {
    // The size is handed over as a callback, which lets negotiate ask for it only if an option
    // needs it.
    auto result = negotiate(c.options, c.netascii, [&] { return c.fileSize; });
    EXPECT_EQ(result.blockSize, c.blockSize) << c.name;
    EXPECT_EQ(result.acknowledged, c.acknowledged) << c.name;
  }
}

// With blocks of 512 the text keeps 510 bytes; opcode, error code and final zero bring the packet
// to 515. At 1024 the limit is 1022, so all 600 letters stay.
TEST(MakeError, CutToBlockSizeLessTwo) {
  std::string text(600, 'e');
  EXPECT_EQ(makeError(text, 512), testing::serverError(text.substr(0, 510)));
  EXPECT_EQ(makeError(text, 1024), testing::serverError(text));
  EXPECT_EQ(makeError("", 512), testing::serverError(""));
}

TEST(MakeOack, InOrder) {
  // Swapped pairs would give other bytes, so this also pins the order.
  EXPECT_EQ(makeOack({{"blksize", "1468"}, {"tsize", "7"}}),
            testing::oack({{"blksize", "1468"}, {"tsize", "7"}}));
}

TEST(PutDataHeader, BigEndianBlock) {
  // The header is written into existing storage, so the packet has its four bytes beforehand.
  Bytes packet(4);
  putDataHeader(packet, 0xfffe);
  // Opcode 3 comes first, then the block number; 0xff and 0xfe differ, so swapped bytes would be
  // noticed.
  EXPECT_EQ(packet, (Bytes{0, 3, 0xff, 0xfe}));
}

}  // namespace
}  // namespace zel::fileserver
