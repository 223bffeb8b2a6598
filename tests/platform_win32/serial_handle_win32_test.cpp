// SerialHandle on the client end of a named pipe: a line with a real peer, overlapped reads and
// writes, and a peer that can go away, which a COM port on this machine cannot give.
#include "platform/win32/serial_handle_win32.h"

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/jthread.h"

namespace zel::platform {
namespace {

// A named pipe pair: `line` is the overlapped client end handed to SerialHandle, `peer` the
// server end that the test reads and writes with plain blocking calls.
struct PipeLine {
  // The server end has to exist before the client opens the name, or CreateFileW finds no pipe.
  // The open itself connects the two, so no ConnectNamedPipe is needed. `handle` stays null when
  // SerialHandle cannot be made.
  PipeLine() {
    static std::atomic<int> counter{0};
    // The process id keeps test programs running side by side apart, the counter the pipes within
    // one: process 4321 gets zel-serial-4321-0, then zel-serial-4321-1. Each name allows a single
    // instance, so it cannot be shared.
    std::wstring name = L"\\\\.\\pipe\\zel-serial-" + std::to_wstring(::GetCurrentProcessId()) +
                        L"-" + std::to_wstring(counter++);
    peer.reset(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                  nullptr));
    line.reset(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr));
    auto made = SerialHandle::make(line.get());
    if (made) {
      handle = std::move(*made);
    }
  }

  void peerWrite(std::string_view bytes) {
    DWORD done = 0;
    ASSERT_TRUE(
        ::WriteFile(peer.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr));
    ASSERT_EQ(done, bytes.size());
  }

  // Blocks until at least `size` bytes have come or the pipe fails, in which case the result is
  // shorter. Each read asks for a full buffer, so the result can also be longer than `size`.
  std::string peerRead(std::size_t size) {
    std::string out;
    while (out.size() < size) {
      char buffer[4096];
      DWORD n = 0;
      if (!::ReadFile(peer.get(), buffer, sizeof buffer, &n, nullptr)) {
        break;
      }
      out.append(buffer, n);
    }
    return out;
  }

  // The order matters: members are destroyed from the last to the first, so `handle` goes before
  // the `line` it works on but does not own.
  UniqueHandle peer;
  UniqueHandle line;
  std::unique_ptr<SerialHandle> handle;
};

TEST(SerialHandle, ReadReturnsWhatHasArrived) {
  PipeLine p;
  ASSERT_TRUE(p.handle);
  p.peerWrite("U-Boot 1.1.4");
  char buffer[64];
  // Returns the 12 bytes that are there without waiting for the 64 that would fit.
  auto n = p.handle->read(buffer);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(std::string(buffer, *n), "U-Boot 1.1.4");
}

TEST(SerialHandle, ReadWaitsForTheFirstByte) {
  PipeLine p;
  zel::JThread later([&] {
    // Gives the read time to be pending before the byte comes. `later` is declared after `p`, so
    // it is joined before the pipe goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p.peerWrite("x");
  });
  char buffer[8];
  auto n = p.handle->read(buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buffer, *n), "x");
}

TEST(SerialHandle, ReadForReturnsNothingWhenNoByteComes) {
  PipeLine p;
  char buffer[8];
  // Running out of time is no error: the result is a success with 0 bytes.
  auto n = p.handle->readFor(buffer, std::chrono::milliseconds(30));
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 0u);
  // The cancelled read took nothing away: what comes next is read whole.
  p.peerWrite("kestrel>");
  n = p.handle->readFor(buffer, std::chrono::seconds(10));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buffer, *n), "kestrel>");
}

TEST(SerialHandle, CloseEndsAPendingReadAndWrite) {
  PipeLine p;
  // Starts as a success, so the failure checked below can only come from the reader thread.
  std::expected<std::size_t, Error> read = 0;
  Result written;
  {
    zel::JThread reader([&] {
      char buffer[8];
      read = p.handle->read(buffer);
    });
    // More than the pipe holds, with nobody reading the peer: the write stays pending.
    zel::JThread writer([&] { written = p.handle->write(std::string(1 << 20, 'w')); });
    // Lets both calls become pending first. If close() did not end them, the joins at the end of
    // this block would hang.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(p.handle->close());
  }
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), kPortClosedText);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), kPortClosedText);
  EXPECT_FALSE(p.handle->close());  // closed already
}

TEST(SerialHandle, CallsAfterCloseFailWithoutTouchingTheLine) {
  PipeLine p;
  ASSERT_TRUE(p.handle->close());
  p.line.reset();  // the owner may close the line once close() has returned
  char buffer[8];
  auto n = p.handle->read(buffer);
  ASSERT_FALSE(n);
  // The line's handle is closed by now, so a call that still used it would bring the system's
  // error instead of this text.
  EXPECT_EQ(n.error().text(), kPortClosedText);
  EXPECT_FALSE(p.handle->readFor(buffer, std::chrono::milliseconds(1)));
  Result w = p.handle->write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), kPortClosedText);
  // The function passed in would succeed, so the failure comes from the handle being closed.
  EXPECT_FALSE(p.handle->whileOpen([](HANDLE) -> Result { return {}; }));
}

TEST(SerialHandle, ReadAndWriteRunTogether) {
  PipeLine p;
  // 256 * 1024 = 262,144 bytes, 64 times the 4096 asked for as the pipe's buffer, so the write is
  // still under way while the other direction is read.
  const std::string toBoard(256 * 1024, 'b');
  std::string atPeer;
  zel::JThread peerReader([&] { atPeer = p.peerRead(toBoard.size()); });
  zel::JThread peerWriter([&] { p.peerWrite("from the board"); });
  Result written;
  zel::JThread writer([&] { written = p.handle->write(toBoard); });
  std::string got;
  char buffer[64];
  // 14 is the length of "from the board", which may arrive in several pieces.
  while (got.size() < 14) {
    auto n = p.handle->read(buffer);
    ASSERT_TRUE(n);
    got.append(buffer, *n);
  }
  // Joined by hand because `written` and `atPeer` are read below, before the destructors would
  // join.
  writer.join();
  peerReader.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(got, "from the board");
  EXPECT_EQ(atPeer, toBoard);
}

TEST(SerialHandle, APeerThatGoesAwayShowsAsADisconnectedPort) {
  PipeLine p;
  std::expected<std::size_t, Error> read = 0;
  zel::JThread reader([&] {
    char buffer[8];
    read = p.handle->read(buffer);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Closing the server end breaks the pipe under the pending read. The write further down starts
  // only after the break, and both must give the same text.
  p.peer.reset();
  reader.join();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), kPortGoneText);
  Result w = p.handle->write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), kPortGoneText);
}

TEST(SerialNames, UsersSeeThePlainComName) {
  EXPECT_EQ(displayPortName(R"(\\.\COM10)"), "COM10");
  EXPECT_EQ(displayPortName("COM7"), "COM7");
  EXPECT_EQ(displayPortName(R"(\\?\COM3)"), R"(\\?\COM3)");
}

// Windows answers "access denied" for a COM port that another program holds, hence the busy text.
// Several codes share one text, and a code outside the table falls back to the system's.
TEST(SerialNames, OpenFailuresShowTheDriversTexts) {
  static const struct {
    DWORD code;
    const char* text;
  } cases[] = {
      {ERROR_ACCESS_DENIED, "Serial port busy"},
      {ERROR_SHARING_VIOLATION, "Serial port busy"},
      {ERROR_FILE_NOT_FOUND, "Serial port not found"},
      {ERROR_PATH_NOT_FOUND, "Serial port not found"},
      {ERROR_INVALID_FUNCTION, "Invalid serial port"},
      {ERROR_INVALID_PARAMETER, "Invalid serial port"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialOpenError(c.code).text(), c.text) << c.code;
  }
  // Anything else: the system's own text.
  EXPECT_EQ(serialOpenError(ERROR_NOT_ENOUGH_MEMORY).text(),
            systemErrorText(ERROR_NOT_ENOUGH_MEMORY));
}

}  // namespace
}  // namespace zel::platform
