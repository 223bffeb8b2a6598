// The texts of Windows' error codes: ours for the codes we know, whatever the system's message
// table holds (Wine's has none for a taken address), the system's for others, the bare number
// last; and which categories of a std::error_code get them.
#include <cerrno>

#include <gtest/gtest.h>

#include "platform/error_text.h"
#include "platform/win32/win32.h"

namespace zel::platform {
namespace {

// Bit 29 marks codes that applications define, so no system has a text for this one.
constexpr DWORD kUnknownCode = 0x20000001;

TEST(WindowsErrorText, KnownCodesGetOurWordsAndTheirNumber) {
  static const struct {
    DWORD code;
    const char* text;
  } cases[] = {
      {WSAEADDRINUSE, "address already in use (Windows error 10048)"},
      {WSAEACCES, "permission denied (Windows error 10013)"},
      {WSAEADDRNOTAVAIL, "address not available (Windows error 10049)"},
      {WSAECONNRESET, "connection reset by peer (Windows error 10054)"},
      {WSAETIMEDOUT, "timed out (Windows error 10060)"},
      {ERROR_ACCESS_DENIED, "access denied (Windows error 5)"},
      {ERROR_FILE_NOT_FOUND, "file not found (Windows error 2)"},
      {ERROR_SHARING_VIOLATION, "in use by another program (Windows error 32)"},
      {ERROR_GEN_FAILURE, "device not functioning (Windows error 31)"},
      {ERROR_SEM_TIMEOUT, "device timed out (Windows error 121)"},
      {ERROR_DEVICE_NOT_CONNECTED, "device not connected (Windows error 1167)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(systemErrorText(c.code), c.text) << c.code;
    EXPECT_EQ(errorCodeText(std::error_code(static_cast<int>(c.code), std::system_category())),
              c.text)
        << c.code;
  }
}

TEST(WindowsErrorText, OtherCodesGetTheSystemsTextThenTheNumber) {
  // Not one of ours; every system has a text for it.
  std::string text = systemErrorText(ERROR_NOT_ENOUGH_MEMORY);
  const std::string number = " (Windows error 8)";
  ASSERT_TRUE(text.ends_with(number)) << text;
  std::string words = text.substr(0, text.size() - number.size());
  EXPECT_FALSE(words.empty()) << text;
  EXPECT_FALSE(words.ends_with('.')) << text;
  EXPECT_EQ(words.find_first_of("\r\n"), std::string::npos) << text;

  EXPECT_EQ(systemErrorText(kUnknownCode), "Windows error 536870913");
  EXPECT_EQ(windowsError("bind", kUnknownCode).text(), "bind: Windows error 536870913");
}

TEST(WindowsErrorText, OtherCategoriesKeepTheirOwnMessages) {
  // errno values overlap Win32 codes (ENOENT is 2, like ERROR_FILE_NOT_FOUND): only the
  // system's categories hold Win32 codes.
  std::error_code missing(ENOENT, std::generic_category());
  EXPECT_EQ(errorCodeText(missing), missing.message());
  std::error_code unknown(static_cast<int>(kUnknownCode), std::system_category());
  EXPECT_EQ(errorCodeText(unknown), "Windows error 536870913");
}

// A UDP socket of its own, closed at the end of the test, however it ends.
struct UdpSocket {
  UdpSocket() : s(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)) {}
  ~UdpSocket() {
    if (s != INVALID_SOCKET) {
      ::closesocket(s);
    }
  }
  SOCKET s;
};

TEST(WindowsErrorText, ATakenUdpPortSaysSoInWords) {
  WSADATA data;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  {
    UdpSocket holder;
    UdpSocket second;
    ASSERT_NE(holder.s, INVALID_SOCKET);
    ASSERT_NE(second.s, INVALID_SOCKET);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    ASSERT_EQ(::bind(holder.s, raw, size), 0) << ::WSAGetLastError();
    ASSERT_EQ(::getsockname(holder.s, raw, &size), 0) << ::WSAGetLastError();

    ASSERT_NE(::bind(second.s, raw, size), 0);
    std::error_code ec(::WSAGetLastError(), std::system_category());
    EXPECT_EQ(errorCodeText(ec), "address already in use (Windows error 10048)");
  }
  ::WSACleanup();
}

}  // namespace
}  // namespace zel::platform
