// The Windows Firewall's rule for one inbound UDP port, on every system, so that its table of
// cases runs anywhere.
#include "platform/firewall.h"

#include <charconv>
#include <string_view>

#include <fmt/format.h>

namespace zel::platform {
namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == ' ') {
    text.remove_suffix(1);
  }
  return text;
}

// A port number of decimal digits only; -1 for anything else.
int portNumber(std::string_view text) {
  int n = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0 || n > 65535) {
    return -1;
  }
  return n;
}

// Whether the list `ports` ("*", "69", "67-69,4011", keywords) holds `port`. A keyword names
// ports of its own (RPC's dynamic ones, Teredo's, mDNS's), never a plain port such as ours.
bool portsHold(std::string_view ports, int port) {
  if (trimmed(ports).empty()) {
    return true;
  }
  while (!ports.empty()) {
    auto comma = ports.find(',');
    std::string_view item = trimmed(ports.substr(0, comma));
    ports.remove_prefix(comma == std::string_view::npos ? ports.size() : comma + 1);
    if (item == "*") {
      return true;
    }
    auto dash = item.find('-');
    if (dash == std::string_view::npos) {
      if (portNumber(item) == port) {
        return true;
      }
      continue;
    }
    int first = portNumber(trimmed(item.substr(0, dash)));
    int last = portNumber(trimmed(item.substr(dash + 1)));
    if (first >= 0 && last >= 0 && first <= port && port <= last) {
      return true;
    }
  }
  return false;
}

// Windows compares program paths without regard to case, and either slash separates.
char folded(char c) {
  if (c >= 'A' && c <= 'Z') {
    return static_cast<char>(c - 'A' + 'a');
  }
  return c == '/' ? '\\' : c;
}

bool samePath(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (folded(a[i]) != folded(b[i])) {
      return false;
    }
  }
  return true;
}

bool applies(const FirewallRule& rule, const FirewallState& state, std::uint32_t profile,
             int port) {
  return rule.enabled && rule.inbound &&
         (rule.protocol == kProtocolUdp || rule.protocol == kProtocolAny) &&
         (rule.profiles & profile) != 0 && portsHold(rule.localPorts, port) &&
         (rule.applicationName.empty() || samePath(rule.applicationName, state.program));
}

std::string profileName(std::uint32_t type) {
  switch (type) {
    case kProfileDomain:
      return "domain";
    case kProfilePrivate:
      return "private";
    case kProfilePublic:
      return "public";
    default:
      return fmt::format("0x{:x}", type);
  }
}

// The decision on one profile whose firewall is on.
AccessDecision onProfile(const FirewallState& state, const FirewallProfile& profile, int port) {
  const std::string name = profileName(profile.type);
  if (profile.blocksAllInbound) {
    return {.access = Access::blocked,
            .reason = fmt::format("the {} profile blocks all incoming traffic", name),
            .blocksAllInbound = true};
  }
  bool allowed = profile.allowsInboundByDefault;
  for (const FirewallRule& rule : state.rules) {
    if (!applies(rule, state, profile.type, port)) {
      continue;
    }
    if (!rule.allows) {
      return {.access = Access::blocked,
              .reason = fmt::format("rule \"{}\" blocks it on the {} profile", rule.name, name),
              .blockRule = rule.name};
    }
    allowed = true;
  }
  if (!allowed) {
    return {Access::blocked, fmt::format("no rule allows it on the {} profile", name)};
  }
  return {Access::allowed, ""};
}

// How hard a decision is to undo: 1 when an allow rule does it, more when it does not.
int weight(const AccessDecision& d) {
  if (d.access != Access::blocked) {
    return 0;
  }
  return d.blocksAllInbound ? 3 : !d.blockRule.empty() ? 2 : 1;
}

}  // namespace

AccessDecision inboundUdpAccess(const FirewallState& state, int port) {
  if (state.activeProfiles.empty()) {
    return {Access::unknown, "no active profile"};
  }
  AccessDecision decision{Access::allowed,
                          fmt::format("UDP port {} is open to this program", port)};
  for (const FirewallProfile& profile : state.activeProfiles) {
    if (!profile.enabled) {
      continue;
    }
    AccessDecision here = onProfile(state, profile, port);
    if (weight(here) > weight(decision)) {
      decision = std::move(here);
    }
  }
  return decision;
}

}  // namespace zel::platform
