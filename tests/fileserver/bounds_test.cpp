// What the server gives out and what it holds, whatever arrives: only regular files inside the
// image directory, a bounded number of transfers fair to each client address, and a flood of
// unacknowledged requests under a small descriptor limit that leaves another address served.
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/jthread.h"
#include "fileserver/file_server.h"
#include "fileserver/server.h"
#include "tftp_client.h"

#ifndef _WIN32
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace zel::fileserver {
namespace {

using namespace std::chrono_literals;
using testing::rrq;
using testing::TestClient;

constexpr std::uint16_t kNotDefined = 0;
constexpr std::uint16_t kNotFound = 1;
constexpr std::uint16_t kAccessViolation = 2;

#ifndef _WIN32

// Links out of and into the image directory, a FIFO, a directory; the directory itself reached
// through a link. Each refusal comes at once, with the name and the reason only.
TEST(ServedFiles, OnlyRegularFilesInsideTheDirectory) {
  testing::TempDir dir;
  const auto real = dir.path() / "real-tftp";
  dir.write("real-tftp/image.bin", "image");
  dir.write("real-tftp/sub/deep.bin", "deep");
  dir.write("secret.txt", "secret");
  namespace fs = std::filesystem;
  fs::create_symlink(dir.path() / "secret.txt", real / "out.bin");
  fs::create_symlink("../secret.txt", real / "relative-out.bin");
  fs::create_symlink("image.bin", real / "in.bin");
  fs::create_symlink("sub", real / "linked-sub");
  fs::create_symlink(dir.path(), real / "parent");
  fs::create_symlink("/dev/zero", real / "device.bin");
  ASSERT_EQ(::mkfifo((real / "fifo.bin").c_str(), 0600), 0);
  fs::create_directory(real / "dir.bin");
  // The server is handed the link to the directory, as an installation may be.
  const auto tftp = dir.path() / "tftp";
  fs::create_directory_symlink(real, tftp);

  static const struct {
    const char* name;
    std::uint16_t code;  // 0: served
    const char* content;
    const char* why = "";  // the end of the line on standard error
  } cases[] = {
      {"image.bin", 0, "image"},
      {"in.bin", 0, "image"},
      {"linked-sub/deep.bin", 0, "deep"},
      {"out.bin", kAccessViolation, "", "the file lies outside the image directory"},
      {"relative-out.bin", kAccessViolation, "", "the file lies outside the image directory"},
      {"parent/secret.txt", kAccessViolation, "", "the file lies outside the image directory"},
      {"device.bin", kAccessViolation, "", "not a regular file"},
      {"fifo.bin", kAccessViolation, "", "not a regular file"},
      {"dir.bin", kAccessViolation, "", "is a directory"},
      {"missing.bin", kNotFound, "", "No such file or directory"},
  };
  std::ostringstream outText;
  std::ostringstream errText;
  Output out(outText);
  Output err(errText);
  testing::RunningServer server(fileHandler(tftp, out, err), testing::quickSettings());
  std::string lines;
  for (const auto& c : cases) {
    TestClient client(server.port());
    if (c.code == 0) {
      auto got = client.download(rrq(c.name));
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->content, c.content) << c.name;
      continue;
    }
    client.sendRequest(rrq(c.name));
    auto answer = client.receive();
    ASSERT_TRUE(answer) << c.name;
    const std::string reason = c.code == kNotFound ? "not found" : "access violation";
    EXPECT_EQ(answer->bytes, testing::errorPacket(c.code, fmt::format("{}: {}", c.name, reason)))
        << testing::describe(answer->bytes);
    lines += fmt::format("open {}: {}\n", (tftp / c.name).string(), c.why);
  }
  server.server().shutdown();
  EXPECT_EQ(errText.str(), lines);
}

#endif  // _WIN32

// Names that reach the terminal: C0, DEL and C1 controls, raw or as characters, and the
// bidirectional overrides and isolates are written out; other characters stay.
TEST(ShownOnTerminal, ControlsAndOverrides) {
  static const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain %s {} ä € 日本", "plain %s {} ä € 日本"},
      {"a\x1b[2Jb\rc\nd\x7f", "a\\x1b[2Jb\\x0dc\\x0ad\\x7f"},
      {"raw \x9b"
       "31m \x85 \x80",
       "raw \\x9b31m \\x85 \\x80"},
      {"encoded \xc2\x9b"
       "31m \xc2\x85",
       "encoded \\u009b31m \\u0085"},
      {"a\xe2\x80\xaegnp.exe", "a\\u202egnp.exe"},
      {"\xe2\x80\xaa\xe2\x80\xad\xe2\x81\xa6\xe2\x81\xa9", "\\u202a\\u202d\\u2066\\u2069"},
      {"\xe2\x80\xa9 \xe2\x81\xaa", "\xe2\x80\xa9 \xe2\x81\xaa"},  // neighbours, not overrides
      {"cut \xe2\x80", "cut \xe2\\x80"},  // a character cut short: its 0x80 is a raw C1 byte
      {"\xff\xa0", "\xff\xa0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shownOnTerminal(c.text), c.shown) << c.text;
  }
}

// Over its address's cap, the oldest transfer of that address gives way without a packet and
// the new request is served.
TEST(TransferCaps, OverItsAddressCapTheOldestGivesWay) {
  testing::TempDir dir;
  dir.write("f.bin", testing::randomBytes(2000));
  std::ostringstream sink;
  Output out(sink);
  Journal journal;
  Settings settings = testing::quickSettings();
  settings.timeout = 30s;  // no transfer ends by itself here
  settings.maxTransfersPerAddress = 2;
  testing::RunningServer server(fileHandler(dir.path(), out, out), settings, &journal);

  TestClient first(server.port());
  first.sendRequest(rrq("f.bin"));
  auto oldest = first.receive();
  ASSERT_TRUE(oldest);
  TestClient second(server.port());
  second.sendRequest(rrq("f.bin"));
  ASSERT_TRUE(second.receive());
  TestClient third(server.port());
  auto got = third.download(rrq("f.bin"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content.size(), 2000u);
  first.sendTo(oldest->from, testing::ack(1));
  EXPECT_FALSE(first.receive(200ms)) << "the transfer cut off is gone, without an ERROR";
  // The third client's last ACK is out; the stop must come after the server has taken it.
  ASSERT_TRUE(testing::waitForEnd(journal, 2));

  server.server().stop();
  server.server().shutdown();  // waits for the run's end
  const auto records = journal.since(0);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].end, TransferEnd::crowdedOut);
  EXPECT_EQ(records[0].why, "cut off: a newer request came from the same address");
  EXPECT_EQ(records[1].end, TransferEnd::cutOff);  // by the stop
  EXPECT_EQ(records[2].end, TransferEnd::done);
}

// Over the cap in all, a request is refused from the listening port with "too many transfers"
// and an error code on which a bootloader asks again; a transfer that ends makes room.
TEST(TransferCaps, OverTheCapInAllARequestIsRefused) {
  testing::TempDir dir;
  dir.write("f.bin", testing::randomBytes(2000));
  std::ostringstream sink;
  Output out(sink);
  Journal journal;
  Settings settings = testing::quickSettings();
  settings.timeout = 30s;
  settings.maxTransfers = 2;
  testing::RunningServer server(fileHandler(dir.path(), out, out), settings, &journal);

  TestClient first(server.port());
  first.sendRequest(rrq("f.bin"));
  auto running = first.receive();
  ASSERT_TRUE(running);
  TestClient second(server.port());
  second.sendRequest(rrq("f.bin"));
  ASSERT_TRUE(second.receive());
  TestClient refused(server.port());
  refused.sendRequest(rrq("f.bin"));
  auto answer = refused.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->bytes, testing::errorPacket(kNotDefined, "too many transfers"));
  EXPECT_EQ(answer->from.port(), server.port()) << "from the listening port";
  // The first transfer ends with the client's ERROR; then there is room again.
  first.sendTo(running->from, testing::errorPacket(0, "enough"));
  ASSERT_TRUE(first.receive());
  ASSERT_TRUE(testing::waitForEnd(journal, 0));
  std::optional<TestClient::Download> got;
  std::size_t last = 0;
  for (int i = 0; i < 100 && !got; ++i) {  // until the server has taken the transfer's end
    TestClient again(server.port());
    last = journal.mark();
    got = again.download(rrq("f.bin"));
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content.size(), 2000u);
  // The download's last ACK is out; the stop must come after the server has taken it.
  ASSERT_TRUE(testing::waitForEnd(journal, last));

  server.server().stop();
  server.server().shutdown();
  // The refused request is a crowding event, not a record.
  const auto records = journal.since(0);
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[2].end, TransferEnd::done);
  EXPECT_EQ(records.back().end, TransferEnd::done);
  const auto crowding = journal.crowdingSince({});
  ASSERT_EQ(crowding.size(), 1u);
  EXPECT_EQ(crowding[0].address, "127.0.0.1");
  EXPECT_EQ(crowding[0].refused, 1u);
  EXPECT_EQ(crowding[0].cutOff, 0u);
}

// The board's loopback stand-in, and clients of other addresses.
constexpr const char* kBoard = "127.0.0.24";
std::string other(int n) {
  return fmt::format("127.0.0.{}", 100 + n);
}

// A transfer of f.bin started: its first DATA packet in, nothing acknowledged.
asio::ip::udp::endpoint started(TestClient& client) {
  client.sendRequest(rrq("f.bin"));
  auto first = client.receive();
  EXPECT_TRUE(first);
  return first ? first->from : asio::ip::udp::endpoint{};
}

// The client's transfer from `from` with `block` acknowledged: the next block in.
void acknowledgeFirst(TestClient& client, const asio::ip::udp::endpoint& from,
                      std::uint16_t block = 1) {
  client.sendTo(from, testing::ack(block));
  EXPECT_TRUE(client.receiveFrom(from));
}

// The records of `address`, in order.
std::vector<TransferRecord> recordsOf(const Journal& journal, const std::string& address) {
  std::vector<TransferRecord> of;
  for (auto& r : journal.since(0)) {
    if (r.clientAddress == address) {
      of.push_back(r);
    }
  }
  return of;
}

// Once the board is known, its request in a full server makes room: first by cutting off the
// oldest transfer of another address that never had an acknowledgement, then, with none left, the
// one whose last acknowledgement is oldest. Another address's request is refused meanwhile, and
// nothing of the board's is refused.
TEST(TransferCaps, TheBoardsRequestMakesRoomInAFullServer) {
  testing::TempDir dir;
  const std::string content = testing::randomBytes(2000);
  dir.write("f.bin", content);
  std::ostringstream sink;
  Output out(sink);
  Journal journal;
  Settings settings = testing::quickSettings();
  settings.timeout = 30s;
  settings.maxTransfers = 4;
  testing::RunningServer server(fileHandler(dir.path(), out, out), settings, &journal);
  server.server().setBoardAddress(kBoard);
  const auto begun = std::chrono::steady_clock::now();

  std::vector<std::unique_ptr<TestClient>> others;
  std::vector<asio::ip::udp::endpoint> transfers;
  for (int i = 0; i < 4; ++i) {
    others.push_back(std::make_unique<TestClient>(server.port(), other(i)));
    transfers.push_back(started(*others[i]));
  }
  // 1 acknowledges after 0; 2 and 3 never do.
  acknowledgeFirst(*others[0], transfers[0]);
  std::this_thread::sleep_for(2ms);
  acknowledgeFirst(*others[1], transfers[1]);

  TestClient refused(server.port(), other(9));
  refused.sendRequest(rrq("f.bin"));
  auto answer = refused.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->bytes, testing::errorPacket(kNotDefined, "too many transfers"));

  TestClient board(server.port(), kBoard);
  auto got = board.download(rrq("f.bin"));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->content == content);
  ASSERT_TRUE(testing::waitForEnd(journal, 2));  // other(2)'s
  EXPECT_EQ(recordsOf(journal, other(2)).at(0).end, TransferEnd::crowdedOut);
  EXPECT_EQ(recordsOf(journal, other(2)).at(0).why,
            "cut off: room made for a request from the board");
  EXPECT_EQ(recordsOf(journal, other(3)).at(0).end, TransferEnd::running);

  // 3 acknowledges too, and a new one fills the server again, acknowledging last: now the
  // transfer whose last acknowledgement is oldest gives way, 0's.
  acknowledgeFirst(*others[3], transfers[3]);
  others.push_back(std::make_unique<TestClient>(server.port(), other(4)));
  transfers.push_back(started(*others[4]));
  acknowledgeFirst(*others[4], transfers[4]);
  std::this_thread::sleep_for(2ms);
  acknowledgeFirst(*others[1], transfers[1], 2);  // 1's last acknowledgement is new now
  got = board.download(rrq("f.bin"));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->content == content);
  const std::size_t boardsLast = journal.mark() - 1;
  ASSERT_TRUE(testing::waitForEnd(journal, boardsLast));
  ASSERT_TRUE(testing::waitForEnd(journal, 0));  // other(0)'s
  EXPECT_EQ(recordsOf(journal, other(0)).at(0).end, TransferEnd::crowdedOut);
  for (int i : {1, 3, 4}) {
    EXPECT_EQ(recordsOf(journal, other(i)).at(0).end, TransferEnd::running) << i;
  }
  for (const auto& r : recordsOf(journal, kBoard)) {
    EXPECT_EQ(r.end, TransferEnd::done);
    EXPECT_TRUE(r.fromBoard);
  }
  EXPECT_TRUE(recordsOf(journal, other(9)).empty()) << "a request refused for the caps: no record";
  const auto crowding = journal.crowdingSince(begun);
  ASSERT_EQ(crowding.size(), 3u);
  EXPECT_EQ(crowding[0].address, other(9));
  EXPECT_EQ(crowding[0].refused, 1u);
  EXPECT_EQ(crowding[1].address, other(2));
  EXPECT_EQ(crowding[1].cutOff, 1u);
  EXPECT_EQ(crowding[2].address, other(0));
  EXPECT_EQ(crowding[2].cutOff, 1u);
}

// Under an address's own cap, once the board is known, only a transfer never acknowledged is cut
// off: requests that carry the board's address cannot cut the board's running download, and
// another address whose transfers all have acknowledgements is refused.
TEST(TransferCaps, OverItsAddressCapOnlyASilentTransferGivesWay) {
  constexpr int kSpoofed = 25;
  testing::TempDir dir;
  const std::string content = testing::randomBytes(20000);
  dir.write("f.bin", content);
  std::ostringstream sink;
  std::ostringstream errText;
  Output out(sink);
  Output err(errText);
  Journal journal;
  Settings settings = testing::quickSettings();
  settings.timeout = 30s;
  settings.maxTransfersPerAddress = 2;
  {
    testing::RunningServer server(fileHandler(dir.path(), out, err), settings, &journal);
    server.server().setBoardAddress(kBoard);

    TestClient board(server.port(), kBoard);
    const auto download = started(board);
    acknowledgeFirst(board, download);
    TestClient spoofer(server.port(), kBoard);
    for (int i = 0; i < kSpoofed; ++i) {
      (void)started(spoofer);  // never acknowledged
    }
    // The board's download goes on to its end.
    std::string got = content.substr(0, 1024);
    for (std::uint16_t block = 2;; ++block) {
      board.sendTo(download, testing::ack(block));
      if (got.size() == content.size()) {
        break;
      }
      auto next = board.receiveFrom(download);
      ASSERT_TRUE(next) << block;
      got.append(next->bytes.begin() + 4, next->bytes.end());
    }
    EXPECT_TRUE(got == content);
    ASSERT_TRUE(testing::waitForEnd(journal, 0));
    auto records = journal.since(0);
    ASSERT_EQ(records.size(), kSpoofed + 1u);
    EXPECT_EQ(records[0].end, TransferEnd::done);
    // Each spoofed request past the first cut the one before it.
    for (int i = 1; i < kSpoofed; ++i) {
      EXPECT_EQ(records[i].end, TransferEnd::crowdedOut) << i;
    }
    EXPECT_EQ(records[kSpoofed].end, TransferEnd::running);

    // Another address with both its transfers acknowledged: a third request is refused.
    TestClient reader(server.port(), other(1));
    for (int i = 0; i < 2; ++i) {
      acknowledgeFirst(reader, started(reader));
    }
    reader.sendRequest(rrq("f.bin"));
    auto answer = reader.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes, testing::errorPacket(kNotDefined, "too many transfers"));
  }
  // The lines of the 24 transfers cut off with the board's address, and of the refusal, are
  // summarised like any other client's.
  const std::string text = errText.str();
  EXPECT_NE(text.find("f.bin: cut off: a newer request came from the same address (from "
                      "127.0.0.24)\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("\u2026 and 5 more from 2 addresses\n")) << text;
}

#ifndef _WIN32

// The descriptors this process has open.
int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/dev/fd")) {
    while (::readdir(d) != nullptr) {
      ++n;
    }
    ::closedir(d);
  }
  return n - 3;  // ".", ".." and the directory's own
}

// In the child of the death test: 1500 requests from one address that are never acknowledged,
// under a limit of 256 descriptors, while another address downloads byte for byte. Returns the
// child's exit status, 0 when all holds.
int floodUnderDescriptorLimitStatus() {
  rlimit limit{256, 256};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 3;
  }
  testing::TempDir dir;
  const std::string content = testing::randomBytes(300 * 1024, 5);
  dir.write("image.bin", content);
  std::ostringstream sink;
  Output out(sink);
  Settings settings;  // the product's waits: no flooded transfer ends by itself
  settings.threads = 4;
  auto server =
      std::make_unique<testing::RunningServer>(fileHandler(dir.path(), out, out), settings);
  TestClient other(server->port(), "127.0.0.2");
  // Once the server serves, its own descriptors are all there.
  auto first = other.download(rrq("image.bin"));
  const int before = openDescriptors();
  std::atomic<bool> done = false;
  std::atomic<int> sent = 0;
  zel::JThread flood([&] {
    TestClient flooder(server->port());
    for (int i = 0; i < 1500; ++i) {
      flooder.sendRequest(rrq("image.bin", "octet", {{"blksize", "1468"}}));
      ++sent;
      if (i % 50 == 49) {
        std::this_thread::sleep_for(1ms);  // the tests' pace: the listening queue is not the point
      }
    }
    done = true;
  });
  auto got = other.download(rrq("image.bin", "octet", {{"blksize", "1468"}}));
  flood.join();
  // And once more after the whole flood is in.
  auto again = other.download(rrq("image.bin"));
  const int descriptors = openDescriptors();
  server.reset();  // ends: the flooded transfers are cut off
  if (!first || !got || got->content != content || !again || again->content != content) {
    std::fprintf(stderr, "download from 127.0.0.2 failed\n");
    return 1;
  }
  // The flooding address holds at most its transfers' sockets and files, and the test's two
  // clients theirs; each event loop of the server, once it has had a transfer, three of its own.
  const int bound = before + 2 * static_cast<int>(settings.maxTransfersPerAddress) + 4 +
                    3 * static_cast<int>(settings.threads);
  if (descriptors > bound) {
    std::fprintf(stderr, "%d descriptors open, %d before the flood\n", descriptors, before);
    return 1;
  }
  return 0;
}

// Ends the child with that status once the image folder has gone: _Exit runs no destructors.
void floodUnderDescriptorLimit() {
  std::_Exit(floodUnderDescriptorLimitStatus());
}

TEST(TransferCaps, FloodUnderADescriptorLimitLeavesAnotherAddressServed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(floodUnderDescriptorLimit(), ::testing::ExitedWithCode(0), "");
}

#endif  // _WIN32

}  // namespace
}  // namespace zel::fileserver
