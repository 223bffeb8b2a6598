// The serial line's reads, writes and closing, on a real pseudo-terminal: the slave plays the
// board's port, the master the board.
#include "platform/posix/serial_fd.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#ifdef __APPLE__
#include <util.h>  // openpty
#else
#include <pty.h>
#endif
#include <termios.h>
#include <unistd.h>

namespace zel::platform {
namespace {

class SerialFdTest : public testing::Test {
 protected:
  void SetUp() override {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    master_.reset(master);
    slave_.reset(slave);
    termios mode;
    ASSERT_EQ(::tcgetattr(slave, &mode), 0);
    ::cfmakeraw(&mode);  // as a serial port is opened: bytes pass unchanged
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &mode), 0);
    auto line = SerialFd::make(slave);
    ASSERT_TRUE(line) << line.error().text();
    line_ = std::move(*line);
  }

  void TearDown() override {
    if (line_) {
      line_->close();
    }
  }

  void board(std::string_view bytes) {
    ASSERT_EQ(::write(master_.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }

  // Reads from the line until `n` bytes have come.
  std::string readN(std::size_t n) {
    std::string got;
    char buffer[64];
    while (got.size() < n) {
      auto r = line_->read(buffer);
      if (!r) {
        return got + "<" + r.error().text() + ">";
      }
      got.append(buffer, *r);
    }
    return got;
  }

  // Starts a read on another thread, waits until it has surely reached poll() once a first byte
  // has passed, and hands back the second read's result.
  std::future<std::expected<std::size_t, Error>> pendingRead() {
    std::promise<void> first;
    auto firstDone = first.get_future();
    auto second = std::async(std::launch::async, [this, first = std::move(first)]() mutable {
      char buffer[16];
      (void)line_->read(buffer);
      first.set_value();
      return line_->read(buffer);
    });
    board("x");
    firstDone.wait();
    // Either order ends the same; this only makes the pending case the usual one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return second;
  }

  UniqueFd master_;
  UniqueFd slave_;
  std::unique_ptr<SerialFd> line_;
};

TEST_F(SerialFdTest, ReadReturnsWhatHasArrivedUpToTheBuffer) {
  board("hello");
  char small[3];
  auto n = line_->read(small);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(std::string(small, *n), std::string("hello").substr(0, *n));
  EXPECT_EQ(std::string(small, *n) + readN(5 - *n), "hello");
}

TEST_F(SerialFdTest, AReadWithATimeOutReturnsNothingWhenNothingCame) {
  using std::chrono::milliseconds;
  char buffer[8];
  auto none = line_->read(buffer, milliseconds(10));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, 0u);
  board("z");
  auto one = line_->read(buffer, milliseconds(10'000));
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(std::string(buffer, *one), "z");
  line_->close();
  auto closed = line_->read(buffer, milliseconds(10));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), kPortClosedText);
}

TEST_F(SerialFdTest, WritesReachTheOtherEndWhileAReadWaits) {
  auto reply = std::async(std::launch::async, [this] { return readN(4); });
  ASSERT_TRUE(line_->write("ping\n"));
  std::string seen;
  char buffer[16];
  while (seen.size() < 5) {
    ssize_t n = ::read(master_.get(), buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(seen, "ping\n");
  board("pong");
  EXPECT_EQ(reply.get(), "pong");
}

TEST_F(SerialFdTest, CloseEndsAPendingRead) {
  auto read = pendingRead();
  EXPECT_TRUE(line_->close());
  auto r = read.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kPortClosedText);
}

TEST_F(SerialFdTest, CloseEndsAWriteThatWaitsForRoom) {
  // Nobody reads the master, so the line fills up and the write waits for room.
  auto write =
      std::async(std::launch::async, [this] { return line_->write(std::string(1 << 22, 'a')); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // as in pendingRead()
  EXPECT_TRUE(line_->close());
  auto r = write.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kPortClosedText);
}

TEST_F(SerialFdTest, AfterCloseEveryCallFails) {
  EXPECT_TRUE(line_->close());
  EXPECT_FALSE(line_->close());
  char buffer[4];
  auto r = line_->read(buffer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kPortClosedText);
  auto w = line_->write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), kPortClosedText);
  bool ran = false;
  EXPECT_FALSE(line_->whileOpen([&](int) -> Result {
    ran = true;
    return {};
  }));
  EXPECT_FALSE(ran);
}

TEST_F(SerialFdTest, AHangUpEndsAPendingReadAndLaterWrites) {
  auto read = pendingRead();
  master_.reset();  // the device goes
  auto r = read.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kPortGoneText);
  auto w = line_->write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), kPortGoneText);
}

}  // namespace
}  // namespace zel::platform
