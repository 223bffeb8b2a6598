// The real interface listing, in a network namespace that the test makes: platform_tests runs
// itself there under unshare, after ip has laid out the interfaces. The namespace ends with that
// process; nothing of it is left behind.
#include "platform/network.h"

#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/jthread.h"
#include "helpers.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace zel::platform {
namespace {

// A loopback, an adapter that is up with an IPv4 and an IPv6 address, and one that is down.
// The kernel may lack the dummy driver; a bridge without ports is an interface just as plain.
constexpr const char* kLayout = R"(
ip link set lo up || exit 77
add() { ip link add "$1" type dummy 2>/dev/null || ip link add "$1" type bridge; }
add zel0 || exit 77
ip link set dev zel0 addrgenmode none || exit 77
ip link set zel0 up || exit 77
ip addr add 192.168.1.10/24 dev zel0 || exit 77
ip addr add fd00::10/64 dev zel0 nodad || exit 77
add zel1 || exit 77
exec "$0" --list-interfaces
)";

TEST(NetworkInterfaces, ListsTheInterfacesOfANamespace) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to make a network namespace";
  }
  auto self = executableDir() / "platform_tests";
  auto command =
      makeProcesses()->command("unshare", {"--net", "--", "sh", "-c", kLayout, self.string()});
  auto out = command->stdoutPipe();
  auto err = command->stderrPipe();
  ASSERT_TRUE(out && err);
  auto started = command->start();
  if (!started) {
    GTEST_SKIP() << "no unshare here: " << started.error().text();
  }
  std::string errText;
  zel::JThread drainErr([&] { errText = test::readAll(**err); });
  std::string listing = test::readAll(**out);
  drainErr.join();
  auto ended = command->wait();
  if (!ended && ended.error().text() != "exit status 3") {
    GTEST_SKIP() << "cannot lay out a network namespace: " << ended.error().text() << ": "
                 << errText;
  }
  ASSERT_TRUE(ended) << errText;
  EXPECT_EQ(listing,
            "lo up loopback\n"
            "  other\n"
            "  127.0.0.1/8\n"
            "  ::1/128\n"
            "zel0 up\n"
            "  other\n"
            "  192.168.1.10/24\n"
            "  fd00::10/64\n"
            "zel1 down\n"
            "  other\n");
}

}  // namespace
}  // namespace zel::platform
