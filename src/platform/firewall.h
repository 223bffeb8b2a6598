// The system's firewall, as far as it decides whether other hosts reach a UDP port of this
// program: the active profiles (the kinds of network this computer is on, as the Windows
// Firewall names them) with their settings, and the inbound rules that may concern UDP.
//
// A Firewall reports what the firewall says, as plain data; what that means for one port is
// inboundUdpAccess(), the same function on every system, so the rules can be checked anywhere.
// Only Windows has a firewall to ask here (the Windows Firewall, over its COM policy interface);
// on other systems makeFirewall() gives one with nothing to ask.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace zel::platform {

// The profile bits, as the Windows Firewall numbers them; a rule's mask may hold more bits
// (0x7fffffff stands for every profile).
inline constexpr std::uint32_t kProfileDomain = 0x1;
inline constexpr std::uint32_t kProfilePrivate = 0x2;
inline constexpr std::uint32_t kProfilePublic = 0x4;

// IP protocol numbers as rules hold them.
inline constexpr int kProtocolUdp = 17;
inline constexpr int kProtocolAny = 256;

// One active profile and its settings.
struct FirewallProfile {
  std::uint32_t type = kProfilePublic;  // one of the profile bits
  bool enabled = true;                  // the firewall is on for this profile
  // "Block all incoming connections": no allow rule counts, not even for listed programs.
  bool blocksAllInbound = false;
  // Inbound traffic that no rule matches is allowed (Windows blocks it unless told otherwise).
  bool allowsInboundByDefault = false;

  friend bool operator==(const FirewallProfile&, const FirewallProfile&) = default;
};

// One rule, with the fields that decide whether it applies to a UDP datagram for this program.
struct FirewallRule {
  std::string name{};  // for the log
  bool enabled = true;
  bool inbound = true;
  bool allows = true;  // else it blocks
  int protocol = kProtocolAny;
  // "69", "*", "67-69,4011", or one of the firewall's keywords ("RPC", "Teredo", ...), which
  // name other ports; empty stands for any port.
  std::string localPorts{};
  // The program it is for, as a UTF-8 path with its environment variables expanded; empty
  // stands for any program.
  std::string applicationName{};
  std::uint32_t profiles = 0x7fffffff;  // a mask of profile bits

  friend bool operator==(const FirewallRule&, const FirewallRule&) = default;
};

// What the firewall says.
struct FirewallState {
  std::vector<FirewallProfile> activeProfiles{};
  // The inbound rules that may concern UDP; a Firewall may leave out rules that are disabled,
  // outbound or for other protocols.
  std::vector<FirewallRule> rules{};
  // This program's path (UTF-8), which rules for one program are compared with.
  std::string program{};
};

class Firewall {
 public:
  virtual ~Firewall() = default;
  // Whether there is a firewall to ask; false on every system but Windows.
  virtual bool available() const = 0;
  // What the firewall says now, or why it could not be asked. Returns within a few seconds even
  // when the firewall's service does not answer. Only called when available().
  [[nodiscard]] virtual std::expected<FirewallState, Error> state() = 0;
};

// A firewall with nothing to ask: what systems other than Windows have.
class NoFirewall final : public Firewall {
 public:
  bool available() const override { return false; }
  std::expected<FirewallState, Error> state() override {
    return std::unexpected(Error::plain("no firewall to ask"));
  }
};

// The one NoFirewall, for a Platform that is given no firewall.
inline Firewall& noFirewall() {
  static NoFirewall none;
  return none;
}

// The system's firewall: the Windows Firewall on Windows, a NoFirewall elsewhere.
std::unique_ptr<Firewall> makeFirewall();

enum class Access { allowed, blocked, unknown };

struct AccessDecision {
  Access access = Access::unknown;
  // In words, for the log: the profile and the rule (or setting) that decided.
  std::string reason{};
  // What blocks besides the lack of an allow rule, which no allow rule undoes: the name of a
  // block rule, or "block all incoming connections" on an active profile.
  std::string blockRule{};
  bool blocksAllInbound = false;
};

// Whether the firewall `state` describes lets inbound UDP datagrams for `port` reach
// state.program on every active profile, as the Windows Firewall decides: a profile whose
// firewall is off lets everything in; on one that is on, a matching block rule wins over any
// allow rule, "block all incoming connections" wins over both, and without a matching rule the
// profile's default applies. A rule matches when it is enabled, inbound, for UDP or any
// protocol, for a port list that holds `port`, for this program or any, and for this profile.
// Where profiles block for different causes, the decision names the one that is hardest to
// undo ("block all incoming connections", then a block rule). Unknown when no profile is
// active.
AccessDecision inboundUdpAccess(const FirewallState& state, int port);

}  // namespace zel::platform
