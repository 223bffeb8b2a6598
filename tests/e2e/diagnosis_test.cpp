// The hints after a failed attempt, on the simulated board: the real session, dialogue, attempts
// and file server with its journal, the board's faults on the way to the server. Each case runs
// the attempts twice on the same scenario, once without hints, as the program ran before them:
// standard output must be the same byte for byte, and standard error only gains the hints.
//
// The dialogue runs at the tests' pace, as the whole update harness does, and the board's TFTP
// retries and the server's waits are short, so a failed download costs seconds; the two runs go
// side by side. The host has no address beside loopback: after the first failure discovery finds
// no other and the attempts end, as they would on a computer with one network.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/jthread.h"
#include "e2e/update_harness.h"
#include "flashing/attempts.h"
#include "flashing/discovery.h"

namespace zel::e2e {
namespace {

using namespace std::chrono_literals;

// What one run of the attempts printed, and how it ended.
struct Printed {
  std::string out;
  std::string err;
  flashing::AttemptsOutcome::End end = flashing::AttemptsOutcome::End::failed;
};

// The lines of `text` that start with "hint: ", and the text without them and without the lines
// of the run's failure, which go with the hints.
std::vector<std::string> hintLines(const std::string& text) {
  std::vector<std::string> hints;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("hint: ")) {
      hints.push_back(line);
    }
  }
  return hints;
}
std::string withoutHints(const std::string& text) {
  std::string rest;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("hint: ") && !line.starts_with("The update failed: ") &&
        !line.starts_with("The board's last line: ")) {
      rest += line + "\n";
    }
  }
  return rest;
}

// Whether this system lets a socket bind `address` (every 127/8 address on Linux; not on every
// system).
bool canBind(const char* address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &local.sin_addr);
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  if (fd >= 0) {
    ::close(fd);
  }
  return bound;
}

const std::string kImage(flashing::kBootloaderImageName);
// In the simulation the board's downloads come from loopback: that is its address for the
// server's records.
constexpr const char* kBoard = "127.0.0.1";

class AttemptsOnTheBoard : public ::testing::Test {
 protected:
  AttemptsOnTheBoard() : scenario(quickScenario(bundle)) {
    scenario.timing.tftpRetry = 100ms;
    interfaces.entries = {{{"lo", true, true}, {test::address("127.0.0.1/8")}}};
  }

  // The attempts on a new board of `scenario`, with the hints or without them.
  Printed attempts(bool hints) {
    std::ostringstream outText;
    std::ostringstream errText;
    Output out(outText);
    Output err(errText);
    Printed printed;
    {
      auto on = SessionOnBoard::start(bundle, scenario, out, err, quickTransfers());
      if (!on) {
        ADD_FAILURE() << on.error().text();
        return {};
      }
      printed.end = flashing::runFlashingAttempts(
                        (*on)->expecter(), (*on)->settings(false, kBoard),
                        /*interactive=*/true, (*on)->host(out, interfaces, hints ? &err : nullptr))
                        .end;
    }
    printed.out = outText.str();
    printed.err = errText.str();
    return printed;
  }

  // Runs the scenario without and with the hints; returns the hints, after checking that
  // nothing else differs.
  std::vector<std::string> hintsOfTheRun() {
    Printed before;
    zel::JThread beside([&] { before = attempts(false); });
    const Printed now = attempts(true);
    beside.join();
    EXPECT_EQ(now.out, before.out) << "standard output as without the hints";
    EXPECT_EQ(withoutHints(now.err), before.err)
        << "standard error gains only the hints and the failure";
    EXPECT_THAT(now.err, ::testing::HasSubstr("The update failed: attempt 1 of 4 failed at \""))
        << "the failure, and no attempt after it";
    EXPECT_EQ(hintLines(before.err), std::vector<std::string>());
    EXPECT_EQ(now.end, flashing::AttemptsOutcome::End::noAddressLeft) << now.out;
    EXPECT_THAT(now.out, ::testing::Not(::testing::HasSubstr("hint:")));
    return hintLines(now.err);
  }

  std::string gaveUp() const {
    return "hint: the board's download of " + kImage +
           " from 192.168.1.10 failed at once (it said \"Retry count exceeded; starting again\").";
  }
  std::string imageSize() const { return std::to_string(bundle.bootloaderImage().size()); }

  sim::Bundle bundle;
  sim::Scenario scenario;
  test::FakeInterfaces interfaces;
};

TEST_F(AttemptsOnTheBoard, RequestsThatNeverArrive) {
  scenario.tftpRequestsLost = true;

  // U-Boot gives up by itself ("Retry count exceeded; starting again" and its prompt, netretry
  // being unset): the step ends then, with the board's line quoted first.
  EXPECT_EQ(hintsOfTheRun(),
            std::vector<std::string>(
                {gaveUp(),
                 "hint: the board was to download " + kImage +
                     " from 192.168.1.10, but the file server on this computer heard no request at "
                     "all.",
                 "hint: the board at 127.0.0.1 cannot reach this computer at 192.168.1.10: check "
                 "the cable, and that no firewall here drops UDP port 69."}));
}

TEST_F(AttemptsOnTheBoard, RequestFromAnotherAddress) {
  if (!canBind("127.0.0.2")) {
    GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  }
  scenario.tftpFrom = "127.0.0.2";
  scenario.downloadSizeError = -1;  // so that the step fails

  EXPECT_EQ(hintsOfTheRun(),
            std::vector<std::string>({"hint: the file server heard no request for " + kImage +
                                      " from the board at 127.0.0.1; it heard one for " + kImage +
                                      " from 127.0.0.2."}));
}

TEST_F(AttemptsOnTheBoard, BoardThatStopsAcknowledgingHalfway) {
  scenario.tftpLostAfterBlock = 60;  // blocks of 1468 bytes

  // The step ends when U-Boot gives up, while the file server may still be waiting: how often
  // it has timed out by then depends on the pace.
  const std::vector<std::string> hints = hintsOfTheRun();
  ASSERT_EQ(hints.size(), 2u);
  EXPECT_EQ(hints[0], gaveUp());
  EXPECT_THAT(hints[1], ::testing::StartsWith("hint: the download of " + kImage +
                                              " stopped at 88080 of " + imageSize() +
                                              " bytes: the board stopped acknowledging (the file "
                                              "server timed out "));
  EXPECT_THAT(hints[1], ::testing::EndsWith(" times waiting)."));
}

TEST_F(AttemptsOnTheBoard, WholeFileSentButTheReportShowsAnotherSize) {
  scenario.downloadSizeError = -1;

  EXPECT_EQ(hintsOfTheRun(), std::vector<std::string>(
                                 {"hint: the file server sent all " + imageSize() + " bytes of " +
                                  kImage + " and the board acknowledged them, but its report did " +
                                  "not show \"Bytes transferred = " + imageSize() + "\"."}));
}

TEST_F(AttemptsOnTheBoard, PingWithoutAnswerBeforeTheRunEnds) {
  scenario.pingAlive.clear();
  // A board that gives up on the ping within the step's time: a real one waits 25 s for an ARP
  // answer, longer than the step, and then the dialogue does not see its line (nor, today, wait
  // for the ping to end before it types on).
  scenario.timing.arpTimeout = scenario.timing.pingTimeout / 2;

  EXPECT_EQ(hintsOfTheRun(),
            std::vector<std::string>(
                {"hint: the board at 127.0.0.1 got no answer to its ping from this computer at "
                 "192.168.1.10 (it said \"ping failed; host 192.168.1.10 is not alive\"): check "
                 "the cable, that both are on one network, and that no firewall here drops "
                 "pings."}));
}

}  // namespace
}  // namespace zel::e2e
