// Whether the Windows Firewall lets the board's requests to UDP port 69 in, decided from what the
// firewall reports; the same on every system.
#include "platform/firewall.h"

#include <gtest/gtest.h>

namespace zel::platform {
namespace {

// The running program in every row. Its blank and mixed case let a rule name it as "c:/tools/ZEL
// FLASH/ZelFlash.EXE" and still match, while the folder alone, a mere prefix of this path, must
// not match.
constexpr const char* kProgram = "C:\\Tools\\Zel Flash\\zelflash.exe";

// The fields not named keep their defaults, which the table needs to mean a firewall that is on,
// does not block everything and lets nothing in without a rule.
const FirewallProfile kPublic{.type = kProfilePublic};
const FirewallProfile kPrivate{.type = kProfilePrivate};
// A profile that is off lets the request in even when a block rule matches it.
const FirewallProfile kPublicOff{.type = kProfilePublic, .enabled = false};
const FirewallProfile kPrivateOff{.type = kProfilePrivate, .enabled = false};

// The rule of the users' README: inbound UDP 69 for any program on every profile.
FirewallRule allowUdp(std::string ports = "69") {
  // The ports stay text, as a rule holds them, and are matched item by item as numbers: in "4011,
  // 60 - 70" the second item covers 69, while "6,9,690,169" has no item equal to it. A range that
  // lacks an end, such as "69-", matches nothing.
  return {.name = "zelflash TFTP", .protocol = kProtocolUdp, .localPorts = std::move(ports)};
}
// The same rule turned into a block, under a name of its own, so that a row can check which rule
// the decision blames.
FirewallRule blockUdp(std::string ports = "69") {
  return {
      .name = "no TFTP", .allows = false, .protocol = kProtocolUdp, .localPorts = std::move(ports)};
}
// Works on its own copy and returns it, so a row can state in one expression the single field in
// which its rule differs. The value 6 occurs in two senses in these changes: as a protocol it is
// TCP, as profiles it is a set of bits that covers private and public.
template <typename Change>
FirewallRule with(FirewallRule rule, Change change) {
  change(rule);
  return rule;
}

// The rows fix an order of precedence for each active profile: off lets the request in, then
// blocking all inbound refuses it, then a matching block rule refuses it, then a matching allow
// rule or the profile's default admits it, and otherwise it is refused. One refusing profile is
// enough for blocked. With public lacking any rule and private under a block rule, both refuse,
// and the answer names private, because adding an allow rule would cure only public.
TEST(FirewallAccess, DecidesUdpPort69AsTheWindowsFirewallDoes) {
  const auto allowed = Access::allowed;
  const auto blocked = Access::blocked;
  const struct {
    const char* name;
    std::vector<FirewallProfile> profiles;
    // Their order must not matter: a block rule wins whether it stands before or after the allow
    // rule.
    std::vector<FirewallRule> rules;
    Access access;
    // Members with default values let a row stop after its access. Only a part of the text is
    // given, so a row pins down the cause and leaves the other wording free.
    const char* reason = "";  // a part of the reason, when it names what decided
    // What blocks, when an allow rule would not undo it.
    const char* blockRule = "";
    // Goes with the profile's own setting, not with a rule. When one profile blocks everything and
    // another has a block rule, the setting is reported and the rule is not named.
    bool blocksAll = false;
  } cases[] = {
      {"no rule at all", {kPublic}, {}, blocked, "no rule allows it on the public profile"},
      {"the README's rule", {kPublic}, {allowUdp()}, allowed},
      {"any port", {kPublic}, {allowUdp("*")}, allowed},
      {"no port list", {kPublic}, {allowUdp("")}, allowed},
      {"any protocol", {kPublic}, {{.name = "all", .protocol = kProtocolAny}}, allowed},
      {"a range", {kPublic}, {allowUdp("67-69")}, allowed},
      {"a list with blanks", {kPublic}, {allowUdp("4011, 60 - 70")}, allowed},
      {"a list that ends with 69", {kPublic}, {allowUdp("67,68,69")}, allowed},
      {"a range beside 69", {kPublic}, {allowUdp("70-80")}, blocked},
      {"ports that only contain the digits", {kPublic}, {allowUdp("6,9,690,169")}, blocked},
      {"a keyword", {kPublic}, {allowUdp("RPC,Teredo")}, blocked},
      {"a malformed range",
       {kPublic},
       {allowUdp("69-"), allowUdp("-69"), allowUdp("a-69")},
       blocked},
      {"TCP", {kPublic}, {with(allowUdp(), [](auto& r) { r.protocol = 6; })}, blocked},
      {"disabled", {kPublic}, {with(allowUdp(), [](auto& r) { r.enabled = false; })}, blocked},
      {"outbound", {kPublic}, {with(allowUdp(), [](auto& r) { r.inbound = false; })}, blocked},
      {"for this program, in other case and slashes",
       {kPublic},
       {with(allowUdp(), [](auto& r) { r.applicationName = "c:/tools/ZEL FLASH/ZelFlash.EXE"; })},
       allowed},
      {"for another program",
       {kPublic},
       {with(allowUdp(), [](auto& r) { r.applicationName = "C:\\Tools\\tftpd\\tftpd.exe"; })},
       blocked},
      {"for a program in a folder of this one's name",
       {kPublic},
       {with(allowUdp(), [](auto& r) { r.applicationName = "C:\\Tools\\Zel Flash"; })},
       blocked},
      {"for the private profile only, on public",
       {kPublic},
       {with(allowUdp(), [](auto& r) { r.profiles = kProfilePrivate; })},
       blocked},
      {"for private and public",
       {kPublic},
       {with(allowUdp(), [](auto& r) { r.profiles = 6; })},
       allowed},

      // A block rule wins over every allow rule, on the profiles it is for.
      {"a block rule",
       {kPublic},
       {allowUdp(), blockUdp()},
       blocked,
       "rule \"no TFTP\" blocks it on the public profile",
       "no TFTP"},
      {"a block rule first",
       {kPublic},
       {blockUdp("1-100"), allowUdp()},
       blocked,
       "no TFTP",
       "no TFTP"},
      {"a block rule for every program and protocol",
       {kPublic},
       {allowUdp(), {.name = "everything", .allows = false}},
       blocked,
       "everything",
       "everything"},
      {"a block rule for TCP",
       {kPublic},
       {allowUdp(), with(blockUdp(), [](auto& r) { r.protocol = 6; })},
       allowed},
      {"a block rule for another program",
       {kPublic},
       {allowUdp(), with(blockUdp(), [](auto& r) { r.applicationName = "C:\\other.exe"; })},
       allowed},
      {"a disabled block rule",
       {kPublic},
       {allowUdp(), with(blockUdp(), [](auto& r) { r.enabled = false; })},
       allowed},
      {"a block rule for another profile",
       {kPublic},
       {allowUdp(), with(blockUdp(), [](auto& r) { r.profiles = kProfileDomain; })},
       allowed},
      {"a block rule for other ports", {kPublic}, {allowUdp(), blockUdp("70-1024")}, allowed},

      // Every active profile must let it in; one whose firewall is off lets everything in.
      {"two profiles, a rule for one",
       {kPrivate, kPublic},
       {with(allowUdp(), [](auto& r) { r.profiles = kProfilePrivate; })},
       blocked,
       "public"},
      {"two profiles, a rule for each",
       {kPrivate, kPublic},
       {with(allowUdp(), [](auto& r) { r.profiles = kProfilePrivate; }),
        with(allowUdp(), [](auto& r) { r.profiles = kProfilePublic; })},
       allowed},
      {"two profiles, the uncovered one off",
       {kPrivate, kPublicOff},
       {with(allowUdp(), [](auto& r) { r.profiles = kProfilePrivate; })},
       allowed},
      {"off on every active profile", {kPrivateOff, kPublicOff}, {}, allowed},
      {"off, with a block rule", {kPublicOff}, {blockUdp()}, allowed},

      // The profile's own settings.
      {"block all incoming connections",
       {{.type = kProfilePublic, .blocksAllInbound = true}},
       {allowUdp()},
       blocked,
       "the public profile blocks all incoming traffic",
       "",
       true},
      {"block all incoming connections, firewall off",
       {{.type = kProfilePublic, .enabled = false, .blocksAllInbound = true}},
       {},
       allowed},
      {"inbound allowed by default",
       {{.type = kProfilePublic, .allowsInboundByDefault = true}},
       {},
       allowed},
      {"inbound allowed by default, a block rule",
       {{.type = kProfilePublic, .allowsInboundByDefault = true}},
       {blockUdp()},
       blocked,
       "",
       "no TFTP"},

      // Profiles that block for different causes: the one an allow rule does not undo is named.
      {"a block rule on one profile, no allow rule on the other",
       {kPublic, kPrivate},
       {with(blockUdp(), [](auto& r) { r.profiles = kProfilePrivate; })},
       blocked,
       "private",
       "no TFTP"},
      {"block all on one profile, a block rule on the other",
       {kPrivate, {.type = kProfilePublic, .blocksAllInbound = true}},
       {blockUdp()},
       blocked,
       "public",
       "",
       true},

      {"no active profile", {}, {allowUdp()}, Access::unknown},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so no row can affect the next.
    FirewallState state{.activeProfiles = c.profiles, .rules = c.rules, .program = kProgram};
    AccessDecision decision = inboundUdpAccess(state, 69);
    // A failed EXPECT lets the loop go on, so one run shows every row that is wrong, each with its
    // name and the reason given.
    EXPECT_EQ(decision.access, c.access) << c.name << ": " << decision.reason;
    EXPECT_NE(decision.reason.find(c.reason), std::string::npos)
        << c.name << ": " << decision.reason;
    // Checked on every row, so a refusal that merely lacks an allow rule must not blame a block
    // rule.
    EXPECT_EQ(decision.blockRule, c.blockRule) << c.name;
    EXPECT_EQ(decision.blocksAllInbound, c.blocksAll) << c.name;
  }
}

}  // namespace
}  // namespace zel::platform
