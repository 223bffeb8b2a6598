// The server on the wire, packet by packet, through the raw test client: options, blocks,
// netascii, waiting and retransmission, client errors, write and malformed requests, names.
#include "fileserver/server.h"

#include <algorithm>
#include <atomic>
#include <sstream>

#include <gtest/gtest.h>

#include "base/jthread.h"
#include "fileserver/file_server.h"
#include "tftp_client.h"

namespace zel::fileserver {
namespace {

// The lines of `text`, sorted: transfers print from their own threads, in no promised order.
std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  std::ranges::sort(lines);
  return lines;
}

using namespace std::chrono_literals;
using testing::ack;
using testing::Bytes;
using testing::data;
using testing::describe;
using testing::OptionList;
using testing::rrq;
using testing::TestClient;

class ServerTest : public ::testing::Test {
 protected:
  void start(Settings settings = testing::quickSettings()) {
    server_.emplace(fileHandler(dir_.path(), out_, err_), settings);
  }
  std::uint16_t port() const { return server_->port(); }
  // Waits for every transfer to end and stops the server; the printed lines are then complete.
  void finish() { server_->server().shutdown(); }
  std::string printed() const { return outText_.str(); }
  std::string failures() const { return errText_.str(); }

  testing::TempDir dir_;
  std::ostringstream outText_;
  std::ostringstream errText_;
  Output out_{outText_};
  Output err_{errText_};
  std::optional<testing::RunningServer> server_;
};

TEST_F(ServerTest, OctetWithoutOptionsSendsDataAtOnce) {
  auto content = testing::randomBytes(700);
  dir_.write("a.bin", content);
  start();
  TestClient client(port());
  client.sendRequest(rrq("a.bin"));
  auto first = client.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, data(1, content.substr(0, 512)));
  EXPECT_NE(first->from.port(), port()) << "each transfer answers from a new port";
  client.reply(ack(1));
  auto second = client.receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bytes, data(2, content.substr(512)));
  EXPECT_EQ(second->from, first->from);
  client.reply(ack(2));
  finish();
  EXPECT_EQ(printed(), "700 bytes sent\n");
  EXPECT_EQ(failures(), "");
}

TEST_F(ServerTest, OptionNegotiation) {
  static const struct {
    const char* name;
    std::size_t fileSize;
    OptionList options;
    std::optional<OptionList> oack;  // nothing: DATA block 1 comes first
    std::size_t blockSize;
  } cases[] = {
      {"blksize and tsize",
       5000,
       {{"blksize", "1468"}, {"tsize", "0"}},
       OptionList{{"blksize", "1468"}, {"tsize", "5000"}},
       1468},
      {"blksize 256", 1000, {{"blksize", "256"}}, std::nullopt, 512},
      {"blksize 70000", 1000, {{"blksize", "70000"}}, std::nullopt, 512},
      {"blksize not a number", 1000, {{"blksize", "x1024"}}, std::nullopt, 512},
      {"blksize 256 with tsize",
       1000,
       {{"blksize", "256"}, {"tsize", "0"}},
       OptionList{{"tsize", "1000"}},
       512},
      {"timeout only", 1000, {{"timeout", "1"}}, std::nullopt, 512},
      {"upper case", 1000, {{"BLKSIZE", "1024"}}, std::nullopt, 512},
      {"repeated",
       3000,
       {{"blksize", "600"}, {"blksize", "1024"}},
       OptionList{{"blksize", "1024"}},
       1024},
      {"client's tsize echoed", 1000, {{"tsize", "77"}}, OptionList{{"tsize", "77"}}, 512},
      {"empty file tsize", 0, {{"tsize", "0"}}, std::nullopt, 512},
      {"empty file tsize and blksize",
       0,
       {{"tsize", "0"}, {"blksize", "1024"}},
       OptionList{{"blksize", "1024"}},
       1024},
      {"largest block", 70000, {{"blksize", "65464"}}, OptionList{{"blksize", "65464"}}, 65464},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto content = testing::randomBytes(c.fileSize, static_cast<std::uint32_t>(c.fileSize));
    dir_.write("f.bin", content);
    TestClient client(port());
    client.sendRequest(rrq("f.bin", "octet", c.options));
    auto first = client.receive();
    ASSERT_TRUE(first);
    if (c.oack) {
      EXPECT_EQ(first->bytes, testing::oack(*c.oack)) << describe(first->bytes);
      client.reply(ack(0));
      first = client.receive();
      ASSERT_TRUE(first);
    }
    // Every block but the last is full; the last is shorter (empty when the size is a multiple).
    std::size_t at = 0;
    for (std::uint16_t block = 1;; ++block) {
      auto expected = content.substr(at, c.blockSize);
      ASSERT_EQ(first->bytes, data(block, expected)) << describe(first->bytes);
      client.reply(ack(block));
      at += expected.size();
      if (expected.size() < c.blockSize) {
        break;
      }
      first = client.receive();
      ASSERT_TRUE(first);
    }
  }
}

TEST_F(ServerTest, BlockCounts) {
  static const struct {
    const char* name;
    std::size_t size;
    std::vector<std::size_t> blocks;  // data bytes of each DATA packet
  } cases[] = {
      {"1024 bytes", 1024, {512, 512, 0}},
      {"empty", 0, {0}},
      {"1025 bytes", 1025, {512, 512, 1}},
      {"511 bytes", 511, {511}},
  };
  start();
  for (const auto& c : cases) {
    auto content = testing::randomBytes(c.size);
    dir_.write("f.bin", content);
    TestClient client(port());
    auto got = client.download(rrq("f.bin"));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->content, content) << c.name;
    EXPECT_EQ(got->packets, c.blocks.size()) << c.name;
    EXPECT_EQ(got->duplicates, 0u) << c.name;
  }
  finish();
  // A transfer prints after its last ACK, possibly after the next transfer's line.
  EXPECT_EQ(sortedLines(printed()), sortedLines("1024 bytes sent\n0 bytes sent\n1025 bytes sent\n"
                                                "511 bytes sent\n"));
}

TEST_F(ServerTest, Netascii) {
  using namespace std::string_literals;
  const std::string x511(511, 'x');
  static const struct {
    const char* name;
    std::string mode;
    std::string file;
    std::vector<std::string> blocks;
  } cases[] = {
      {"line ends", "netascii", "a\nb\r\nc", {"a\r\nb\r\0\r\nc"s}},
      // The NUL of a CR that ends a block opens the next one, and a converted length that is a
      // multiple of the block size ends with an empty block.
      {"CR last in a block",
       "netascii",
       x511 + "\r" + std::string(511, 'y'),
       {x511 + "\r", "\0"s + std::string(511, 'y'), ""}},
      {"LF last in a block", "netascii", x511 + "\n", {x511 + "\r", "\n"}},
      {"other letter case", "NETASCII", "a\nb", {"a\nb"}},
      {"octet", "octet", "a\r\nb", {"a\r\nb"}},
  };
  start();
  std::vector<std::string> expectedLines;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("t.txt", c.file);
    TestClient client(port());
    client.sendRequest(rrq("t.txt", c.mode));
    std::size_t total = 0;
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      auto got = client.receive();
      ASSERT_TRUE(got);
      auto block = static_cast<std::uint16_t>(i + 1);
      EXPECT_EQ(got->bytes, data(block, c.blocks[i])) << describe(got->bytes);
      client.reply(ack(block));
      total += c.blocks[i].size();
    }
    expectedLines.push_back(std::to_string(total) + " bytes sent");
  }
  finish();
  // Each transfer prints its line after its last ACK, so a line may come after the next
  // transfer's: compare them in any order.
  std::ranges::sort(expectedLines);
  EXPECT_EQ(sortedLines(printed()), expectedLines);
}

TEST_F(ServerTest, NetasciiSizeIsNotAcknowledged) {
  dir_.write("t.txt", "a\nb\n");
  start();
  TestClient client(port());
  client.sendRequest(rrq("t.txt", "netascii", {{"tsize", "0"}}));
  auto got = client.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, data(1, "a\r\nb\r\n"));
}

TEST_F(ServerTest, ClientOackAnswersOurOack) {
  auto content = testing::randomBytes(1500);
  dir_.write("f.bin", content);
  start();
  TestClient client(port());
  client.sendRequest(rrq("f.bin", "octet", {{"blksize", "1024"}}));
  auto first = client.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, testing::oack({{"blksize", "1024"}}));
  // The client's OACK stands for the ACK of block 0, and its blksize applies.
  client.reply(testing::oack({{"blksize", "600"}}));
  auto got = client.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, data(1, content.substr(0, 600)));
}

TEST_F(ServerTest, BlockNumbersWrapAfter65535) {
  const std::size_t size = 65537 * 512 + 100;
  dir_.write("big.bin", testing::randomBytes(size));
  start(Settings{});
  TestClient client(port());
  auto got = client.download(rrq("big.bin"), true);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content.size(), size);
  ASSERT_EQ(got->blockNumbers.size(), 65538u);
  EXPECT_EQ(got->blockNumbers[65534], 65535);
  EXPECT_EQ(got->blockNumbers[65535], 0);
  EXPECT_EQ(got->blockNumbers[65536], 1);
  EXPECT_EQ(got->blockNumbers[65537], 2);
  finish();
  EXPECT_EQ(printed(), std::to_string(size) + " bytes sent\n");
}

TEST_F(ServerTest, DuplicateAckCausesNoResend) {
  auto content = testing::randomBytes(1100);
  dir_.write("f.bin", content);
  start(Settings{});  // 5 s per exchange: a resend within the checks below is the duplicate's
  TestClient client(port());
  client.sendRequest(rrq("f.bin"));
  ASSERT_TRUE(client.receive());
  client.reply(ack(1));
  auto second = client.receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bytes, data(2, content.substr(512, 512)));
  client.reply(ack(1));
  client.reply(ack(1));
  EXPECT_FALSE(client.receive(300ms)) << "a duplicate ACK made the server send again";
  client.reply(ack(2));
  auto third = client.receive();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->bytes, data(3, content.substr(1024)));
  client.reply(ack(3));
}

TEST_F(ServerTest, RepeatedAcksDoNotPostponeTheRetransmission) {
  dir_.write("f.bin", testing::randomBytes(600));
  Settings settings;
  settings.timeout = 500ms;
  settings.maxPause = 50ms;
  start(settings);
  TestClient client(port());
  client.sendRequest(rrq("f.bin"));
  auto first = client.receive();
  ASSERT_TRUE(first);
  // An ACK of the wrong block every 4/5 of the time-out: if each one restarted the wait, the
  // resend would never come.
  std::optional<testing::Datagram> again;
  for (int i = 0; i < 25 && !again; ++i) {
    client.reply(ack(0));
    again = client.receive(400ms);
  }
  ASSERT_TRUE(again) << "no retransmission while duplicate ACKs kept coming";
  EXPECT_EQ(again->bytes, first->bytes);
}

TEST_F(ServerTest, AFloodAtTheTransferPortDoesNotPostponeTheRetransmission) {
  dir_.write("f.bin", testing::randomBytes(600));
  Settings settings;
  settings.timeout = 200ms;
  settings.maxPause = 10ms;
  start(settings);
  TestClient client(port());
  client.sendRequest(rrq("f.bin"));
  auto first = client.receive();
  ASSERT_TRUE(first);
  // Strangers' packets as fast as they can be sent: each is ignored, and the wait still ends
  // at its time.
  std::atomic<bool> done = false;
  std::vector<zel::JThread> strangers;
  for (int i = 0; i < 2; ++i) {
    strangers.emplace_back([&, to = first->from] {
      TestClient stranger(port());
      while (!done) {
        stranger.sendTo(to, ack(0));
      }
    });
  }
  auto again = client.receive(3s);
  done = true;
  strangers.clear();
  ASSERT_TRUE(again) << "no retransmission while a stranger flooded the transfer's port";
  EXPECT_EQ(again->bytes, first->bytes);
}

TEST_F(ServerTest, TheClientIsHeardDuringThePauseBeforeAResend) {
  auto content = testing::randomBytes(600);
  dir_.write("f.bin", content);
  Settings settings;
  settings.timeout = 100ms;
  settings.maxPause = 20s;  // long, so that the client's answer falls into it
  start(settings);
  static const struct {
    const char* name;
    Bytes answer;
    Bytes expected;
  } cases[] = {
      // At once, without the resend.
      {"ERROR", testing::errorPacket(2, "stop"),
       testing::serverError("sending block 1: code=2, error: stop")},
      // A late ACK is taken without the resend.
      {"ACK", ack(1), data(2, content.substr(512))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool tried = false;
    // A pause that ended before the answer went out leaves the case open: it is tried again.
    for (int attempt = 0; attempt < 5 && !tried; ++attempt) {
      TestClient client(port());
      client.sendRequest(rrq("f.bin"));
      auto first = client.receive();
      ASSERT_TRUE(first);
      if (client.receive(300ms)) {
        continue;  // resent already: the pause was short
      }
      client.reply(c.answer);
      auto got = client.receive(3s);
      ASSERT_TRUE(got) << "nothing during the pause";
      EXPECT_EQ(got->bytes, c.expected) << describe(got->bytes);
      tried = true;
    }
    EXPECT_TRUE(tried);
  }
}

TEST_F(ServerTest, PacketsFromAnotherPortAreIgnored) {
  auto content = testing::randomBytes(600);
  dir_.write("f.bin", content);
  start();
  TestClient client(port());
  TestClient stranger(port());
  client.sendRequest(rrq("f.bin"));
  auto first = client.receive();
  ASSERT_TRUE(first);
  stranger.sendTo(first->from, ack(1));
  stranger.sendTo(first->from, testing::errorPacket(1, "go away"));
  // The client's port on another address is not the client either (where the system has
  // 127.0.0.2, as Linux does).
  asio::io_context io;
  asio::ip::udp::socket elsewhere(io, asio::ip::udp::v4());
  asio::error_code unbound;
  elsewhere.bind({asio::ip::make_address("127.0.0.2"), client.localPort()}, unbound);
  if (!unbound) {
    elsewhere.send_to(asio::buffer(ack(1)), first->from);
    elsewhere.send_to(asio::buffer(testing::errorPacket(1, "go away")), first->from);
  }
  // The stranger's ACK did not count: the same block comes again after the time-out.
  auto again = client.receive();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes, first->bytes);
  EXPECT_FALSE(stranger.receive(50ms));
  client.reply(ack(1));
  auto second = client.receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bytes, data(2, content.substr(512)));
  client.reply(ack(2));
  finish();
  EXPECT_EQ(printed(), "600 bytes sent\n");
}

TEST_F(ServerTest, ClientErrorEndsTheTransfer) {
  dir_.write("f.bin", testing::randomBytes(2000));
  start();
  TestClient client(port());
  client.sendRequest(rrq("f.bin"));
  ASSERT_TRUE(client.receive());
  client.reply(ack(1));
  ASSERT_TRUE(client.receive());
  // An ERROR of 4 bytes cannot be parsed and is ignored.
  client.reply(Bytes{0, 5, 0, 2});
  client.reply(ack(2));
  auto third = client.receive();
  ASSERT_TRUE(third);
  EXPECT_EQ(testing::describe(third->bytes).substr(0, 9), "op=3 n=3 ");
  client.reply(testing::errorPacket(3, "disk %s full"));
  auto answer = client.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->bytes, testing::serverError("sending block 3: code=3, error: disk %s full"));
  // The port is closed: nothing more comes.
  client.reply(ack(3));
  EXPECT_FALSE(client.receive(100ms));
  finish();
  EXPECT_EQ(failures(), "sending block 3: code=3, error: disk %s full\n");
  EXPECT_EQ(printed(), "");
}

TEST_F(ServerTest, ClientErrorDuringNegotiation) {
  dir_.write("f.bin", "abc");
  start();
  TestClient client(port());
  client.sendRequest(rrq("f.bin", "octet", {{"tsize", "0"}}));
  auto first = client.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, testing::oack({{"tsize", "3"}}));
  client.reply(testing::errorPacket(8, "no"));
  auto answer = client.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->bytes, testing::serverError("sending block 0: code=8, error: no"));
}

TEST_F(ServerTest, WriteRequestIsRefused) {
  start();
  TestClient client(port());
  client.sendRequest(testing::wrq("new.bin"));
  auto answer = client.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->bytes, testing::serverError("server does not support write requests"));
  EXPECT_NE(answer->from.port(), port());
  client.reply(data(1, "abc"));
  EXPECT_FALSE(client.receive(100ms));
  finish();
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "new.bin"));
  EXPECT_EQ(failures(), "");
}

TEST_F(ServerTest, MalformedRequestsAreDropped) {
  using namespace std::string_literals;
  auto raw = [](std::string s) { return Bytes(s.begin(), s.end()); };
  static const Bytes malformed[] = {
      {},
      {0},
      raw("\0\1a"s),
      raw("\0\1f.bin"s),  // one field
      raw("\0\3f.bin\0octet\0"s),
      raw("\0\4\0\1"s),
      raw("\0\5\0\1oops\0"s),
      raw("\0\6blksize\0001024\0"s),
      raw("\0\0f.bin\0octet\0"s),
      raw("\0\11f.bin\0octet\0"s),
      raw("\0\1"s + std::string(600, 'f') + "\0octet\0"s),  // longer than 516 bytes
  };
  dir_.write("f.bin", "abc");
  start();
  TestClient client(port());
  for (const auto& packet : malformed) {
    client.sendRequest(packet);
  }
  // The server is still there, and answered nothing else.
  auto got = client.download(rrq("f.bin"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content, "abc");
  EXPECT_FALSE(client.receive(100ms));
  finish();
  EXPECT_EQ(failures(), "");
  EXPECT_EQ(printed(), "3 bytes sent\n");
}

TEST_F(ServerTest, RefusedAndMissingNames) {
  dir_.write("tftp/good.bin", "good");
  dir_.write("secret", "secret");
  const auto tftp = dir_.path() / "tftp";
  const auto secret = (dir_.path() / "secret").string();
  constexpr std::uint16_t kNotFound = 1;
  constexpr std::uint16_t kAccess = 2;
  static const struct {
    std::string name;
    std::uint16_t code;      // of the ERROR packet, whose text is the name and the reason
    std::string line;        // on standard error: the whole failure
    std::string shown = "";  // the name in the packet, where it has control characters
  } cases[] = {
      {"missing.bin", kNotFound,
       "open " + (tftp / "missing.bin").string() + ": " + std::string(testing::kNoSuchFile)},
      {"../secret", kAccess, "open ../secret: the name leads outside the image directory"},
      {"a/../../secret", kAccess,
       "open a/../../secret: the name leads outside the image directory"},
      // An absolute name of this system: "/tmp/..." leads outside; Windows' "C:\\..." names
      // another drive, as it would on any system.
      {secret, kAccess,
       "open " + secret +
           (secret.starts_with('/') ? ": the name leads outside the image directory"
                                    : ": the name is not a plain file name")},
      // Format characters are data in the printed line; control characters name no plain file.
      {"%s%n{}.x", kNotFound,
       "open " + (tftp / "%s%n{}.x").string() + ": " + std::string(testing::kNoSuchFile)},
      {"%s\x1b[31m", kAccess, "open %s\\x1b[31m: the name is not a plain file name"},
      {"CON", kAccess, "open CON: the name is not a plain file name"},
      {"", kAccess, "open " + (tftp / "").string() + ": is a directory"},
  };
  server_.emplace(fileHandler(tftp, out_, err_), testing::quickSettings());
  std::string lines;
  for (const auto& c : cases) {
    TestClient client(port());
    client.sendRequest(rrq(c.name));
    auto answer = client.receive();
    ASSERT_TRUE(answer) << c.name;
    const std::string reason = c.code == kNotFound ? ": not found" : ": access violation";
    EXPECT_EQ(answer->bytes, testing::errorPacket(c.code, c.name + reason))
        << describe(answer->bytes);
    lines += c.line + "\n";
    // The next request is served as usual.
    auto good = client.download(rrq("good.bin"));
    ASSERT_TRUE(good) << c.name;
    EXPECT_EQ(good->content, "good");
  }
  // A name that stays inside after normalisation is served.
  TestClient client(port());
  auto inside = client.download(rrq("sub/../good.bin"));
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->content, "good");
  finish();
  EXPECT_EQ(failures(), lines);
}

TEST_F(ServerTest, ErrorTextIsCutToTheBlockSize) {
  start();
  TestClient client(port());
  std::string longName(505, 'n');
  client.sendRequest(rrq(longName));
  auto answer = client.receive();
  ASSERT_TRUE(answer);
  auto text = longName + ": not found";
  ASSERT_GT(text.size(), 510u);
  EXPECT_EQ(answer->bytes, testing::serverError(text.substr(0, 510)));
  EXPECT_EQ(answer->bytes.size(), 515u);
}

TEST_F(ServerTest, RepeatedRequestIsANewTransfer) {
  dir_.write("f.bin", testing::randomBytes(1000));
  start();
  TestClient client(port());
  client.sendRequest(rrq("f.bin"));
  client.sendRequest(rrq("f.bin"));
  auto a = client.receive();
  auto b = client.receive();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->bytes, b->bytes);
  EXPECT_NE(a->from.port(), b->from.port());
}

// A sparse file: no disk space, and read as zeros.
bool makeSparse(const std::filesystem::path& path, std::uintmax_t size) {
  std::error_code ec;
  std::filesystem::resize_file(path, size, ec);
  return !ec;
}

constexpr std::uintmax_t kBeyond4GiB = (std::uintmax_t{1} << 32) + 1000;

TEST_F(ServerTest, SizeBeyond4GiB) {
  dir_.write("huge.bin", "");
  if (!makeSparse(dir_.path() / "huge.bin", kBeyond4GiB)) {
    GTEST_SKIP() << "cannot make a sparse file";
  }
  start();
  TestClient client(port());
  client.sendRequest(rrq("huge.bin", "octet", {{"tsize", "0"}, {"blksize", "65464"}}));
  auto first = client.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, testing::oack({{"blksize", "65464"}, {"tsize", "4294968296"}}));
  client.reply(ack(0));
  auto block1 = client.receive();
  ASSERT_TRUE(block1);
  EXPECT_EQ(block1->bytes, data(1, std::string(65464, '\0')));
  client.reply(testing::errorPacket(0, "enough"));
}

// Sends all 4 GiB (about 30 s with the sanitizers): run with --gtest_also_run_disabled_tests.
TEST_F(ServerTest, DISABLED_WholeFileBeyond4GiB) {
  dir_.write("huge.bin", "");
  if (!makeSparse(dir_.path() / "huge.bin", kBeyond4GiB)) {
    GTEST_SKIP() << "cannot make a sparse file";
  }
  start();
  TestClient client(port());
  client.sendRequest(rrq("huge.bin", "octet", {{"blksize", "65464"}}));
  ASSERT_TRUE(client.receive());
  client.reply(ack(0));
  // Block by block, without keeping the data: the count goes past 32 bits, the block numbers wrap.
  std::uint64_t received = 0;
  for (std::uint16_t block = 1;; ++block) {
    auto got = client.receive();
    ASSERT_TRUE(got);
    ASSERT_GE(got->bytes.size(), 4u);
    ASSERT_EQ(got->bytes[2] * 256 + got->bytes[3], block);
    received += got->bytes.size() - 4;
    client.reply(ack(block));
    if (got->bytes.size() - 4 < 65464) {
      break;
    }
  }
  EXPECT_EQ(received, kBeyond4GiB);
  finish();
  EXPECT_EQ(printed(), "4294968296 bytes sent\n");
}

// The slow one: the real pause before each resend (below 1 s) and 6 sends in all.
TEST_F(ServerTest, SilentClientGetsSixSendsThenError) {
  dir_.write("f.bin", "abc");
  Settings settings;
  settings.timeout = 200ms;
  start(settings);
  TestClient client(port());
  client.sendRequest(rrq("f.bin"));
  int sends = 0;
  std::optional<testing::Datagram> got;
  while ((got = client.receive(3s)) && got->bytes == data(1, "abc")) {
    ++sends;
  }
  EXPECT_EQ(sends, 6);
  ASSERT_TRUE(got);
  const std::string text = "sending block 1: timed out waiting for ACK after 6 sends";
  EXPECT_EQ(got->bytes, testing::serverError(text));
  EXPECT_FALSE(client.receive(100ms));
  finish();
  EXPECT_EQ(failures(), text + "\n");
}

}  // namespace
}  // namespace zel::fileserver

namespace zel::fileserver {
namespace {

TEST(ServerListen, AllLocalAddressesServeLoopbackClients) {
  testing::TempDir dir;
  dir.write("f.bin", "hello");
  std::ostringstream sink;
  Output out(sink);
  Server server(fileHandler(dir.path(), out, out));
  ASSERT_TRUE(server.listen(":0"));
  zel::JThread serving([&] { (void)server.serve(); });
  testing::TestClient client(server.port());
  auto got = client.download(testing::rrq("f.bin"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content, "hello");
  server.shutdown();
}

TEST(ServerListen, BadAddresses) {
  static const struct {
    const char* address;
    const char* text;
  } cases[] = {
      {"69", "listen udp 69: missing port in address"},
      {"127.0.0.1:", "listen udp 127.0.0.1:: invalid port \"\""},
      {"127.0.0.1:70000", "listen udp 127.0.0.1:70000: invalid port \"70000\""},
      {"127.0.0.1:6x", "listen udp 127.0.0.1:6x: invalid port \"6x\""},
      {"localhost:69", "listen udp localhost:69: invalid IP address \"localhost\""},
  };
  Server server(ReadHandler{});
  for (const auto& c : cases) {
    auto r = server.listen(c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().text(), c.text);
  }
}

}  // namespace
}  // namespace zel::fileserver

namespace zel::fileserver {
namespace {

// Yields 512 bytes, then fails.
class FailingSource final : public Source {
 public:
  std::expected<std::size_t, Error> read(std::span<char> buffer) override {
    if (given_ >= 512) {
      return fail("read image.bin: input/output error");
    }
    auto n = std::min<std::size_t>(buffer.size(), 512 - given_);
    std::fill_n(buffer.data(), n, 'z');
    given_ += n;
    return n;
  }
  std::expected<std::int64_t, Error> size() override { return 4096; }

 private:
  std::size_t given_ = 0;
};

TEST(ServerSource, ReadFailurePartWay) {
  std::optional<Outcome> result;
  ReadHandler handler;
  handler.open = [](const std::string&) -> std::expected<std::unique_ptr<Source>, Refusal> {
    return std::make_unique<FailingSource>();
  };
  handler.ended = [&](const std::string&, const Outcome& outcome) { result = outcome; };
  testing::RunningServer server(handler, testing::quickSettings());
  testing::TestClient client(server.port());
  client.sendRequest(testing::rrq("image.bin"));
  auto first = client.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, testing::data(1, std::string(512, 'z')));
  client.reply(testing::ack(1));
  auto error = client.receive();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->bytes, testing::serverError("read image.bin: input/output error"));
  server.server().shutdown();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->sent, 512);
  ASSERT_FALSE(result->result);
  EXPECT_EQ(result->result.error().text(), "read image.bin: input/output error");
}

}  // namespace
}  // namespace zel::fileserver
