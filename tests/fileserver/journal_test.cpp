// The file server's journal as the server fills it, seen through the raw test client: a download
// with its request and progress, refused requests, a client that stops acknowledging and one
// that sends an ERROR.
#include "fileserver/journal.h"

#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/jthread.h"
#include "fileserver/file_server.h"
#include "fileserver/server.h"
#include "tftp_client.h"

namespace zel::fileserver {
namespace {

using namespace std::chrono_literals;
using testing::ack;
using testing::Bytes;
using testing::OptionList;
using testing::rrq;
using testing::TestClient;

// Gives each test its own server on a port the system picks, with an empty journal, so record
// numbers start at 0.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started =
        serveTFTP("127.0.0.1:0", dir.path(), out.output(), err.output(), testing::quickSettings());
    ASSERT_TRUE(started) << started.error().text();
    server = std::move(*started);
  }

  const Journal& journal() const { return server->journal(); }

  // Record `index` once its transfer has ended (the last packet reaches the client a moment
  // before its thread writes the end).
  TransferRecord ended(std::size_t index) const {
    // Polls for at most 10 s. The record may not exist yet or may still be running, so both are
    // checked on a fresh copy each time.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < limit) {
      auto records = journal().since(0);
      if (index < records.size() && records[index].end != TransferEnd::running) {
        return records[index];
      }
      std::this_thread::sleep_for(5ms);
    }
    // Does not stop the test: the caller goes on with a default record, and its own checks then
    // fail as well.
    ADD_FAILURE() << "record " << index << " has not ended";
    return {};
  }

  testing::TempDir dir;
  testing::CapturedOutput out;
  testing::CapturedOutput err;
  // Declared last and so destroyed first, while the directory and the outputs it was given still
  // exist.
  std::unique_ptr<FileServer> server;
};

TEST_F(JournalTest, DownloadWithItsRequestProgressAndEnd) {
  dir.write("image.bin", testing::randomBytes(3000));
  dir.write("other.bin", "abc");
  TestClient client(server->port());
  const auto before = std::chrono::steady_clock::now();

  // 3000 bytes in blocks of 1024 make three: 1024, 1024 and a short one of 952 that ends the
  // transfer.
  ASSERT_TRUE(client.download(rrq("image.bin", "octet", {{"tsize", "0"}, {"blksize", "1024"}})));

  const TransferRecord r = ended(0);
  EXPECT_EQ(r.clientAddress, "127.0.0.1");
  EXPECT_EQ(r.clientPort, client.localPort());
  EXPECT_EQ(r.filename, "image.bin");
  // The options are recorded as requested: tsize stays at the client's "0", while the real length
  // is in `size`.
  EXPECT_EQ(r.options, OptionList({{"blksize", "1024"}, {"tsize", "0"}}));
  EXPECT_GE(r.requested, before);
  EXPECT_GE(r.lastProgress, r.requested);
  EXPECT_EQ(r.size, 3000);
  EXPECT_EQ(r.acknowledged, 3000);
  EXPECT_EQ(r.timeouts, 0);
  EXPECT_EQ(r.end, TransferEnd::done);
  EXPECT_EQ(r.why, "");

  // A mark leaves out what came before it.
  const std::size_t mark = journal().mark();
  // The mark equals the number of records so far, so `since(1)` starts at the second download.
  // Taking a mark removes nothing: `since(0)` still returns both.
  EXPECT_EQ(mark, 1u);
  ASSERT_TRUE(client.download(rrq("other.bin")));
  EXPECT_EQ(ended(1).end, TransferEnd::done);
  const auto since = journal().since(mark);
  ASSERT_EQ(since.size(), 1u);
  EXPECT_EQ(since[0].filename, "other.bin");
  EXPECT_TRUE(since[0].options.empty());
  EXPECT_EQ(journal().since(0).size(), 2u);
}

TEST_F(JournalTest, RefusedRequestsKeepTheWholeFailureAndWritesOnlyACount) {
  dir.write("inside.bin", "abc");
  static const struct {
    const char* what;
    Bytes request;
    std::string packet;  // the ERROR packet's text: the name and a short reason
    std::string why;     // the journal's: the whole failure, after the directory's path
  } cases[] = {
      {"missing", rrq("missing.bin"), "missing.bin: not found", std::string(testing::kNoSuchFile)},
      {"outside", rrq("../inside.bin"), "../inside.bin: access violation",
       "the name leads outside the image directory"},
  };
  std::size_t index = 0;
  for (const auto& c : cases) {
    TestClient client(server->port());
    client.sendRequest(c.request);
    auto answer = client.receive();
    ASSERT_TRUE(answer) << c.what;
    const TransferRecord r = ended(index++);
    EXPECT_EQ(r.end, TransferEnd::refused) << c.what;
    EXPECT_TRUE(r.why.ends_with(c.why)) << c.what << ": " << r.why;
    EXPECT_EQ(answer->bytes.at(3), c.what == std::string("missing") ? 1 : 2) << c.what;
    EXPECT_EQ(answer->bytes, testing::errorPacket(answer->bytes.at(3), c.packet)) << c.what;
    EXPECT_EQ(r.size, -1) << c.what;
    EXPECT_EQ(r.acknowledged, 0) << c.what;
  }
  TestClient client(server->port());
  client.sendRequest(testing::wrq("new.bin"));
  ASSERT_TRUE(client.receive());
  client.sendRequest(Bytes{0, 9, 'x', 0});
  // The malformed datagram gets no answer; a download behind it shows it was taken.
  dir.write("after.bin", "x");
  ASSERT_TRUE(client.download(rrq("after.bin")));
  EXPECT_EQ(journal().since(0).size(), 3u) << "no record for the write request";
  const JournalCounts counts = journal().counts();
  EXPECT_EQ(counts.writeRequests, 1u);
  EXPECT_EQ(counts.malformed, 1u);
  EXPECT_EQ(counts.dropped, 0u);
}

TEST_F(JournalTest, ClientThatStopsAcknowledging) {
  dir.write("image.bin", testing::randomBytes(1500));
  TestClient client(server->port());
  client.sendRequest(rrq("image.bin"));
  ASSERT_TRUE(client.receive());
  // Without a blksize option blocks hold 512 bytes, so the file goes out as 512, 512 and 476. This
  // ACK is the last one, which keeps `acknowledged` at 512 to the end.
  client.reply(ack(1));
  auto second = client.receive();
  ASSERT_TRUE(second);
  const Bytes block2 = second->bytes;

  // The wait runs out before the block goes again: the journal has it by the resend.
  auto again = client.receive();
  ASSERT_TRUE(again);
  ASSERT_EQ(again->bytes, block2);
  const TransferRecord waiting = journal().since(0).at(0);
  EXPECT_EQ(waiting.end, TransferEnd::running);
  // At least 1 and not exactly 1, since another wait may run out between the resend and this look
  // at the journal.
  EXPECT_GE(waiting.timeouts, 1);
  EXPECT_EQ(waiting.acknowledged, 512);

  const std::string text = "sending block 2: timed out waiting for ACK after 6 sends";
  std::optional<testing::Datagram> got;
  // Skips the remaining resends of block 2 and stops at the first different packet, or with
  // nothing after 3 s of silence, which the next check tells apart.
  while ((got = client.receive(3s)) && got->bytes == block2) {
  }
  ASSERT_TRUE(got);
  ASSERT_EQ(got->bytes, testing::serverError(text));
  const TransferRecord r = ended(0);
  EXPECT_EQ(r.end, TransferEnd::timedOut);
  EXPECT_EQ(r.why, text);
  // Every one of the 6 sends ran into its own timeout, the first send included.
  EXPECT_EQ(r.timeouts, 6);
  EXPECT_EQ(r.size, 1500);
  EXPECT_EQ(r.acknowledged, 512);
}

TEST_F(JournalTest, ErrorFromTheClient) {
  dir.write("image.bin", testing::randomBytes(1500));
  TestClient client(server->port());
  client.sendRequest(rrq("image.bin"));
  ASSERT_TRUE(client.receive());
  client.reply(ack(1));
  ASSERT_TRUE(client.receive());
  // Sent in place of the ACK for block 2, so block 1 alone counts as acknowledged. The client's
  // text becomes `why` unchanged, without its code 3, and no wait ran out, so `timeouts` stays 0.
  client.reply(testing::errorPacket(3, "disk full"));
  ASSERT_TRUE(client.receive());  // our ERROR in answer

  const TransferRecord r = ended(0);
  EXPECT_EQ(r.end, TransferEnd::clientError);
  EXPECT_EQ(r.why, "disk full");
  EXPECT_EQ(r.acknowledged, 512);
  EXPECT_EQ(r.timeouts, 0);
}

// The ceiling, by sequence number: the oldest records go first, a mark stays where it was, and
// an update of a record that went is ignored.
TEST(JournalCeiling, DropsTheOldestAndKeepsSequenceNumbers) {
  Journal journal(3);
  auto named = [](const std::string& name) {
    TransferRecord r;
    r.filename = name;
    return r;
  };
  EXPECT_EQ(journal.begin(named("a")), 0u);
  EXPECT_EQ(journal.begin(named("b")), 1u);
  const std::size_t mark = journal.mark();
  EXPECT_EQ(mark, 2u);
  for (const char* name : {"c", "d", "e"}) {
    journal.begin(named(name));
  }
  journal.finish(0, TransferEnd::done);  // gone: ignored
  journal.acknowledged(1, 10);           // gone: ignored
  journal.acknowledged(3, 20);
  auto names = [](const std::vector<TransferRecord>& records) {
    std::string all;
    for (const auto& r : records) {
      all += r.filename;
    }
    return all;
  };
  EXPECT_EQ(names(journal.since(0)), "cde");
  EXPECT_EQ(names(journal.since(mark)), "cde");
  EXPECT_EQ(names(journal.since(3)), "de");
  EXPECT_EQ(names(journal.since(5)), "");
  EXPECT_EQ(journal.since(3).at(0).acknowledged, 20);
  EXPECT_EQ(journal.mark(), 5u);
  EXPECT_EQ(journal.counts().dropped, 2u);
}

// A flood of write requests and of requests for missing files: the write requests cost a count
// each, the refused reads a record each within the ceiling.
TEST(JournalCeiling, FloodOfWriteAndRefusedRequests) {
  constexpr std::size_t kCeiling = 50;
  constexpr int kWrites = 3000;
  constexpr int kMissing = 500;
  testing::TempDir dir;
  std::ostringstream sink;
  Output out(sink);
  Journal journal(kCeiling);
  Settings settings = testing::quickSettings();
  Server server(fileHandler(dir.path(), out, out), settings);
  server.setJournal(&journal);
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  zel::JThread serving([&] { (void)server.serve(); });
  TestClient client(server.port());
  // Each answer is awaited, so that no datagram is lost to a full receive buffer and the counts
  // are exact.
  for (int i = 0; i < kWrites; ++i) {
    client.sendRequest(testing::wrq(fmt::format("w{}.bin", i)));
    ASSERT_TRUE(client.receive()) << i;
  }
  for (int i = 0; i < kMissing; ++i) {
    client.sendRequest(rrq(fmt::format("m{}.bin", i)));
    ASSERT_TRUE(client.receive()) << i;
  }
  server.shutdown();
  const auto records = journal.since(0);
  ASSERT_EQ(records.size(), kCeiling);
  EXPECT_EQ(records.front().filename, fmt::format("m{}.bin", kMissing - kCeiling));
  EXPECT_EQ(records.back().filename, fmt::format("m{}.bin", kMissing - 1));
  const JournalCounts counts = journal.counts();
  EXPECT_EQ(counts.writeRequests, static_cast<std::uint64_t>(kWrites));
  EXPECT_EQ(counts.dropped, kMissing - kCeiling);
  EXPECT_EQ(journal.mark(), static_cast<std::size_t>(kMissing));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "w0.bin"));
}

// Past the ceiling the records of other addresses go first, then the board's that never had an
// acknowledgement and have ended, then the oldest.
TEST(JournalCeiling, TheBoardsRecordsGoLast) {
  Journal journal(4);
  auto record = [&](const char* name, bool board, std::int64_t acknowledged = 0,
                    TransferEnd end = TransferEnd::running) {
    TransferRecord r;
    r.filename = name;
    r.fromBoard = board;
    const std::size_t seq = journal.begin(std::move(r));
    journal.acknowledged(seq, acknowledged);
    journal.finish(seq, end);
  };
  auto names = [&] {
    std::string all;
    for (const auto& r : journal.since(0)) {
      all += r.filename;
    }
    return all;
  };
  record("B", true, 1468);
  for (int i = 0; i < 5000; ++i) {
    record("o", false);
  }
  EXPECT_EQ(names(), "Booo");
  record("s", true, 0, TransferEnd::timedOut);  // a spoofed one: never acknowledged, over
  record("r", true, 0);                         // the board's next, just begun
  EXPECT_EQ(names(), "Bosr");
  record("t", true, 0);
  EXPECT_EQ(names(), "Bsrt");
  record("u", true, 0);
  EXPECT_EQ(names(), "Brtu") << "the board's silent record that has ended goes first";
  record("v", true, 0);
  EXPECT_EQ(names(), "rtuv") << "then the oldest";
  EXPECT_EQ(journal.counts().dropped, 5002u);
  EXPECT_EQ(journal.mark(), 5006u);
  const auto last = journal.since(5004);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].filename, "u");
}

// Through a flood of 5,000 requests for missing names from another address, the board's own
// record stays; the flood's lines on standard error are summarised.
TEST(JournalCeiling, TheBoardsRecordOutlastsAFloodOfRefusedRequests) {
  constexpr int kFlood = 5000;
  testing::TempDir dir;
  dir.write("image.bin", testing::randomBytes(3000));
  std::ostringstream outText;
  std::ostringstream errText;
  Output out(outText);
  Output err(errText);
  Journal journal;
  {
    testing::RunningServer server(fileHandler(dir.path(), out, err), testing::quickSettings(),
                                  &journal);
    server.server().setBoardAddress("127.0.0.24");
    TestClient board(server.port(), "127.0.0.24");
    ASSERT_TRUE(board.download(rrq("image.bin")));
    ASSERT_TRUE(testing::waitForEnd(journal, 0));
    TestClient flood(server.port(), "127.0.0.2");
    for (int i = 0; i < kFlood; ++i) {
      flood.sendRequest(rrq(fmt::format("m{}.bin", i)));
      ASSERT_TRUE(flood.receive()) << i;  // awaited: no request lost, the counts exact
    }
    // The board's own failures are all shown.
    board.sendRequest(rrq("board-missing.bin"));
    ASSERT_TRUE(board.receive());
    server.server().shutdown();
  }
  const auto records = journal.since(0);
  ASSERT_EQ(records.size(), Journal::kMaxRecords);
  EXPECT_EQ(records[0].filename, "image.bin");
  EXPECT_EQ(records[0].end, TransferEnd::done);
  EXPECT_TRUE(records[0].fromBoard);
  EXPECT_EQ(records.back().filename, "board-missing.bin");
  EXPECT_EQ(journal.counts().dropped, kFlood + 2 - Journal::kMaxRecords);

  std::vector<std::string> lines;
  std::istringstream text(errText.str());
  for (std::string line; std::getline(text, line);) {
    lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLinesShown) + 2) << errText.str();
  EXPECT_NE(lines[0].find("m0.bin"), std::string::npos) << lines[0];
  EXPECT_NE(lines[kLinesShown].find("board-missing.bin"), std::string::npos);
  EXPECT_EQ(lines.back(), "\u2026 and 4,980 more from 1 address");
}

}  // namespace
}  // namespace zel::fileserver
