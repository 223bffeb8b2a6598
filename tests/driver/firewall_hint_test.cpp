// The hint about the Windows Firewall, for each answer the firewall can give.
#include "driver/firewall_hint.h"

#include <sstream>

#include <gtest/gtest.h>

#include "support/fake_platform.h"

namespace zel::driver {
namespace {

// A hint that is not empty says what stands in the way, then what to change, and ends with the
// command. No hint is due when the firewall is off or when an allow rule is enough. A block rule
// outweighs an allow rule: with both present, the hint names the blocking one and asks for it to
// be disabled first.
TEST(FirewallHint, SaysWhatToChangeAndGivesTheCommand) {
  // Kept apart from the rows because every hint that is not empty ends with these same words.
  const std::string command =
      "hint:   netsh advfirewall firewall add rule name=\"zelflash TFTP\" dir=in action=allow "
      "protocol=UDP localport=69\n";
  // Only the type is set; the other members keep their defaults, under which the profile counts as
  // switched on and not blocking everything.
  const platform::FirewallProfile on{.type = platform::kProfilePublic};
  // This rule does not set whether it allows, so it relies on the default being to allow; the
  // blocking rule below has to say false.
  const platform::FirewallRule readmeRule{
      .name = "zelflash TFTP", .protocol = platform::kProtocolUdp, .localPorts = "69"};
  // What Windows adds when its question about a new program is answered "no".
  const platform::FirewallRule denied{.name = "zelflash",
                                      .allows = false,
                                      .protocol = platform::kProtocolUdp,
                                      .applicationName = "C:\\zelflash\\zelflash.exe"};
  // The row with the block rule also sets the state's program to the path the rule names, which
  // ties the rule to this program. The rows with no active profile and with an error expect the
  // same text: without a profile, even a matching allow rule proves nothing about the network in
  // use.
  const struct {
    const char* name;
    std::expected<platform::FirewallState, Error> answer;
    std::string hint;
  } cases[] = {
      {"no rule", platform::FirewallState{.activeProfiles = {on}},
       "hint: the Windows Firewall may block the board's requests to UDP port 69.\n"
       "hint: allow them once, in a console run as administrator:\n" +
           command},
      {"the README's rule", platform::FirewallState{.activeProfiles = {on}, .rules = {readmeRule}},
       ""},
      {"off", platform::FirewallState{.activeProfiles = {{.enabled = false}}}, ""},
      // Where an allow rule alone does not let them in, the hint says what else to change.
      {"a block rule",
       platform::FirewallState{.activeProfiles = {on},
                               .rules = {readmeRule, denied},
                               .program = "C:\\zelflash\\zelflash.exe"},
       "hint: the Windows Firewall rule \"zelflash\" blocks the board's requests to UDP port 69, "
       "whatever other rules allow.\n"
       "hint: disable that rule (wf.msc, Inbound Rules), then allow them once, in a console run "
       "as administrator:\n" +
           command},
      {"block all incoming connections",
       platform::FirewallState{.activeProfiles = {{.blocksAllInbound = true}},
                               .rules = {readmeRule}},
       "hint: the Windows Firewall blocks all incoming connections on this network, the board's "
       "requests to UDP port 69 too.\n"
       "hint: turn that off (Windows Security, Firewall & network protection), then allow them "
       "once, in a console run as administrator:\n" +
           command},
      {"no answer", std::unexpected(Error::plain("not implemented")),
       "hint: the Windows Firewall could not be asked whether it lets the board's requests to UDP "
       "port 69 in.\n"
       "hint: if it blocks them, allow them once, in a console run as administrator:\n" +
           command},
      {"no active profile", platform::FirewallState{.rules = {readmeRule}},
       "hint: the Windows Firewall could not be asked whether it lets the board's requests to UDP "
       "port 69 in.\n"
       "hint: if it blocks them, allow them once, in a console run as administrator:\n" +
           command},
  };
  // Each row gets a new firewall and stream, so the question count and the text belong to that row
  // alone.
  for (const auto& c : cases) {
    test::FakeFirewall firewall;
    firewall.isAvailable = true;
    firewall.answer = c.answer;
    std::ostringstream stream;
    Output err(stream);
    hintFirewall(firewall, err);
    // One question per hint, also when the answer is an error: a failed query is not tried again.
    EXPECT_EQ(firewall.questions, 1) << c.name;
    EXPECT_EQ(stream.str(), c.hint) << c.name;
  }
}

TEST(FirewallHint, NothingWhereThereIsNoFirewallToAsk) {
  test::FakeFirewall firewall;  // as on Linux and macOS
  std::ostringstream stream;
  Output err(stream);
  hintFirewall(firewall, err);
  hintFirewall(platform::noFirewall(), err);
  EXPECT_EQ(firewall.questions, 0);
  EXPECT_EQ(stream.str(), "");
}

}  // namespace
}  // namespace zel::driver
