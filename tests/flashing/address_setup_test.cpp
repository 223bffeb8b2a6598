// The address set-up (flashing/address_setup.h): its tries, and discovery moving the attempt's
// addresses on.
#include "flashing/address_setup.h"

#include "flashing/attempt_fixture.h"

namespace zel::flashing {
namespace {

using AddressSetUpAttempt = FlashTest;

// Three replies bring the board to its prompt, so batch 3 is the first address set-up and batch 4
// the second; systemWritten answers the last three of the eight. The failed ping must change both
// addresses, the server's and the board's, from the 10.0.0 pair to the 172.16.0 pair. texts()
// compares the kinds and texts of steps only, so a difference in their other answers does not show
// here.
TEST_F(AddressSetUpAttempt, FailedPingMovesToTheHostsNextAddress) {
  exp.then(replies::linuxShell());
  exp.then(replies::installedBanner());
  exp.then(replies::prompt("kestrel"));
  exp.then(replies::pingFails("10.0.0.5", "10.0.0.24", "kestrel"));
  exp.then(replies::addressesSet("172.16.0.3", "172.16.0.24", "kestrel"));
  exp.then(replies::systemWritten("Zel", kSystemImageName, kSystemImageSize, kSystemImageCrc));
  // Kept in a variable so that serverIp can be read again once the run is over.
  FlashSettings c = settings();

  const FlashResult result = flash(exp, c, host, record);

  EXPECT_TRUE(result.ok()) << result.err->text();
  ASSERT_EQ(exp.batches().size(), 8u);
  EXPECT_EQ(texts(exp.batches()[3].steps),
            texts(addressSteps("10.0.0.5", "10.0.0.24", "kestrel>")));
  EXPECT_EQ(texts(exp.batches()[4].steps),
            texts(addressSteps("172.16.0.3", "172.16.0.24", "kestrel>")));
  EXPECT_EQ(c.serverIp, "10.0.0.5") << "the caller's copy is left alone";
}

TEST_F(AddressSetUpAttempt, FourFailedAddressAttemptsReturnTheLastOnesTextAndError) {
  test::ScriptedExpecter board(
      {replies::linuxShell(), replies::installedBanner(), replies::prompt("kestrel")});
  // Discovery alternates between the host's two addresses, so the third try is back at the first
  // pair. The list serves twice: to script the failed pings and to check the steps sent for them.
  const std::vector<std::pair<std::string, std::string>> tried = {{"10.0.0.5", "10.0.0.24"},
                                                                  {"172.16.0.3", "172.16.0.24"},
                                                                  {"10.0.0.5", "10.0.0.24"},
                                                                  {"172.16.0.3", "172.16.0.24"}};
  for (const auto& [server, ip] : tried) {
    board.then(replies::pingFails(server, ip, "kestrel"));
  }

  FlashRecord rec;
  std::vector<std::string> told;
  host.onBoardAddress = [&](const std::string& moved) { told.push_back(moved); };

  const FlashResult result = flash(board, settings(), host, rec);

  // An ASSERT, because the lines below read result.err.
  ASSERT_FALSE(result.ok());
  // The file server hears of each move, the last one's too.
  EXPECT_EQ(told,
            (std::vector<std::string>{"172.16.0.24", "10.0.0.24", "172.16.0.24", "10.0.0.24"}));
  EXPECT_EQ(result.err->text(),
            "U-Boot answered \"ping failed; host 172.16.0.3 is not alive\" to \"ping "
            "172.16.0.3\"");
  EXPECT_EQ(result.output,
            "\r\nkestrel> ping 172.16.0.3\r\nUsing eth0 device\r\n"
            "ping failed; host 172.16.0.3 is not alive\r\n");
  ASSERT_EQ(board.batches().size(), 7u) << "four attempts, no system image";
  // Batches 0 to 2 lead to the prompt, so try i is batch 3 + i, up to batch 6.
  for (std::size_t i = 0; i < tried.size(); ++i) {
    EXPECT_EQ(texts(board.batches()[3 + i].steps),
              texts(addressSteps(tried[i].first, tried[i].second, "kestrel>")));
  }
}

// With one count for both set-ups, the first failed ping in the installed bootloader would be the
// fourth failure and end the run. Counted apart, each set-up succeeds on its fourth and last try.
TEST_F(AddressSetUpAttempt, EachAddressSetUpHasItsOwnFourAttempts) {
  // Three failed pings in the old bootloader and three in the installed one: each set-up counts
  // from 0, and the addresses found in the first hold for the second.
  exp.then(replies::linuxShell());
  exp.then(replies::oldBanner());
  exp.then(replies::prompt("ab12"));
  const std::vector<std::pair<std::string, std::string>> first = {{"10.0.0.5", "10.0.0.24"},
                                                                  {"172.16.0.3", "172.16.0.24"},
                                                                  {"10.0.0.5", "10.0.0.24"},
                                                                  {"172.16.0.3", "172.16.0.24"}};
  // Entries 0 to 2 fail; entry 3 is the one that gets its answer after the loop.
  for (std::size_t i = 0; i < 3; ++i) {
    exp.then(replies::pingFails(first[i].first, first[i].second, "ab12"));
  }
  exp.then(replies::addressesSet(first[3].first, first[3].second, "ab12"));
  exp.then(replies::bootloaderWritten("ab12", kBootloaderName, kBootloaderSize, kBootloaderCrc));
  exp.then(replies::installedBanner());
  exp.then(replies::installedBoardNameSaved("Zel"));
  // Begins with the pair that worked last, so the order is that of `first` turned round.
  const std::vector<std::pair<std::string, std::string>> second = {{"172.16.0.3", "172.16.0.24"},
                                                                   {"10.0.0.5", "10.0.0.24"},
                                                                   {"172.16.0.3", "172.16.0.24"},
                                                                   {"10.0.0.5", "10.0.0.24"}};
  for (std::size_t i = 0; i < 3; ++i) {
    exp.then(replies::pingFails(second[i].first, second[i].second, "kestrel"));
  }
  exp.then(replies::addressesSet(second[3].first, second[3].second, "kestrel"));
  exp.then(replies::systemWritten("Zel", kSystemImageName, kSystemImageSize, kSystemImageCrc));

  const FlashResult result = flash(exp, settings(), host, record);

  EXPECT_TRUE(result.ok()) << result.err->text();
  // Batches 3 to 6 are the first set-up. Batches 7 to 13 write the bootloader, start it and save
  // the board name. The second set-up is 14 to 17 and the system image 18 to 20, which makes 21.
  ASSERT_EQ(exp.batches().size(), 21u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(texts(exp.batches()[3 + i].steps),
              texts(addressSteps(first[i].first, first[i].second, "ab12>")))
        << "old bootloader, attempt " << i;
    EXPECT_EQ(texts(exp.batches()[14 + i].steps),
              texts(addressSteps(second[i].first, second[i].second, "kestrel>")))
        << "installed bootloader, attempt " << i;
  }
}

// The host's interfaces, whose listing fails from the given call on.
class FailingFromCall final : public platform::NetworkInterfaces {
 public:
  // Holds a reference, so `inner` must outlive this object. Calls count from 1: with a failingCall
  // of 4, calls 1 to 3 are passed on, and the fourth and later ones fail.
  FailingFromCall(platform::NetworkInterfaces& inner, int failingCall)
      : inner_(inner), failingCall_(failingCall) {}
  std::expected<std::vector<platform::NetworkInterface>, Error> list() override {
    // The count goes up before the test, so `calls` includes the listings that failed.
    if (++calls >= failingCall_) {
      return fail("route ip+net: netlinkrib: permission denied");
    }
    return inner_.list();
  }
  std::expected<std::vector<platform::InterfaceAddress>, Error> addresses(
      const platform::NetworkInterface& nic) override {
    // Passed on without counting: only list() decides when discovery breaks.
    return inner_.addresses(nic);
  }
  int calls = 0;

 private:
  platform::NetworkInterfaces& inner_;
  int failingCall_;
};

TEST_F(AddressSetUpAttempt, DiscoveryFollowsTheFourthFailedAddressAttemptToo) {
  // Discovery answers three times; the fourth failed ping calls it once more, and that call ends
  // the run.
  FailingFromCall flaky(interfaces, 4);
  // A Host of its own, so that discovery goes through `flaky`.
  const Host flakyHost{out, flaky, test::kNoPauses};
  exp.then(replies::linuxShell());
  exp.then(replies::installedBanner());
  exp.then(replies::prompt("kestrel"));
  for (const char* server : {"10.0.0.5", "172.16.0.3", "10.0.0.5", "172.16.0.3"}) {
    const std::string s = server;
    exp.then(replies::pingFails(s, s.substr(0, s.rfind('.') + 1) + "24", "kestrel"));
  }

  const FlashResult result = flash(exp, settings(), flakyHost, record);

  EXPECT_TRUE(result.noAddressLeft);
  // One listing for each failed ping. The first try takes its addresses from the settings and
  // needs no listing.
  EXPECT_EQ(flaky.calls, 4);
  EXPECT_EQ(exp.batches().size(), 7u) << "four attempts";
  EXPECT_THAT(lines(), Not(Contains(::testing::HasSubstr("Could not get"))))
      << "the driver's line, at the end of the run";
}

// A computer with one address tries that one again; only one with no address at all ends the
// set-up at once.
TEST_F(AddressSetUpAttempt, NoOtherHostAddressKeepsTheOneInUseNoAddressAtAllEndsTheAttempt) {
  interfaces.entries.pop_back();  // only 10.0.0.5 is left
  exp.then(replies::linuxShell());
  exp.then(replies::installedBanner());
  exp.then(replies::prompt("kestrel"));
  // Discovery finds the same address each time, so all four pings are scripted alike; the limit of
  // four still ends the set-up.
  for (int i = 0; i < 4; ++i) {
    exp.then(replies::pingFails("10.0.0.5", "10.0.0.24", "kestrel"));
  }
  FlashResult result = flash(exp, settings(), host, record);
  ASSERT_FALSE(result.ok());
  // The flag tells the two endings apart: here an address remained and only the pings failed.
  EXPECT_FALSE(result.noAddressLeft);
  EXPECT_EQ(exp.batches().size(), 7u) << "four address set-ups, all with 10.0.0.5";
  EXPECT_THAT(result.err->text(), ::testing::HasSubstr("ping failed; host 10.0.0.5"));

  interfaces.entries.clear();
  // A new session, so that batches() counts the second run alone: three up to the prompt and one
  // failed set-up.
  exp = test::ScriptedExpecter({replies::linuxShell(), replies::installedBanner(),
                                replies::prompt("kestrel"),
                                replies::pingFails("10.0.0.5", "10.0.0.24", "kestrel")});
  result = flash(exp, settings(), host, record);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.noAddressLeft);
  EXPECT_EQ(exp.batches().size(), 4u) << "nothing after the failed set-up";
}

// Each failed ping has its hint at once, before discovery moves on or finds no address left.
TEST_F(AddressSetUpAttempt, FailedPingHintComesBeforeDiscoveryMovesOn) {
  // Names the pair whose ping failed, not the pair discovery moves to next.
  const std::string hint10 =
      "hint: the board at 10.0.0.24 got no answer to its ping from this computer at 10.0.0.5 (it "
      "said \"ping failed; host 10.0.0.5 is not alive\"): check the cable, that both are on one "
      "network, and that no firewall here drops pings.";
  // Hints go to host.err. Sending them to the stream that lines() reads puts them in one sequence
  // with the progress lines, so their order can be checked.
  Output together(printedText);
  host.err = &together;
  exp.then(replies::linuxShell());
  exp.then(replies::installedBanner());
  exp.then(replies::prompt("kestrel"));
  exp.then(replies::pingFails("10.0.0.5", "10.0.0.24", "kestrel"));
  exp.then(replies::addressesSet("172.16.0.3", "172.16.0.24", "kestrel"));
  exp.then(replies::systemWritten("Zel", kSystemImageName, kSystemImageSize, kSystemImageCrc));

  ASSERT_TRUE(flash(exp, settings(), host, record).ok());
  // The set-up's heading comes once although it takes two tries, and the hint stands between it
  // and the next stage's line.
  EXPECT_THAT(lines(),
              ElementsAre("Rebooting the board", "Using stop command: hover", "Got shell: kestrel",
                          "Setting up IP addresses", hint10, "Flashing sysupgrade image"));

  interfaces.entries.clear();  // no address at all
  // Emptied so that the last line read below belongs to the second run.
  printedText.str("");
  exp = test::ScriptedExpecter({replies::linuxShell(), replies::installedBanner(),
                                replies::prompt("kestrel"),
                                replies::pingFails("10.0.0.5", "10.0.0.24", "kestrel")});
  EXPECT_TRUE(flash(exp, settings(), host, record).noAddressLeft);
  EXPECT_EQ(lines().back(), hint10);
}

}  // namespace
}  // namespace zel::flashing
