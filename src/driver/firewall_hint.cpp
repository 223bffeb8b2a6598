/*
 * Warns the user, before the board asks for any file, that the Windows Firewall may turn its
 * requests away. The firewall's state is reduced to one access decision for the TFTP port; the
 * decision's reason is logged, and unless access is allowed, a hint chosen from the decision is
 * written to the error output. Nothing is returned, so the hint cannot stop an update.
 */
#include "driver/firewall_hint.h"

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <glog/logging.h>

namespace zel::driver {
namespace {

// The command of the users' README, word for word.
constexpr std::string_view kAllowCommand =
    R"(netsh advfirewall firewall add rule name="zelflash TFTP" dir=in action=allow protocol=UDP localport=69)";

// The hint's lines: what the firewall does, what to change when an allow rule alone does not
// help, and the command that adds the allow rule.
std::string hintText(const platform::AccessDecision& decision) {
  std::string text;
  // The order of the cases matters: when all inbound traffic is blocked or a block rule applies,
  // the allow command alone would not help, so those come before the plain case.
  if (decision.access == platform::Access::unknown) {
    text =
        "hint: the Windows Firewall could not be asked whether it lets the board's requests to "
        "UDP port 69 in.\n"
        "hint: if it blocks them, allow them once, in a console run as administrator:\n";
  } else if (decision.blocksAllInbound) {
    text =
        "hint: the Windows Firewall blocks all incoming connections on this network, the "
        "board's requests to UDP port 69 too.\n"
        "hint: turn that off (Windows Security, Firewall & network protection), then allow "
        "them once, in a console run as administrator:\n";
  } else if (!decision.blockRule.empty()) {
    text = fmt::format(
        "hint: the Windows Firewall rule \"{}\" blocks the board's requests to UDP port 69, "
        "whatever other rules allow.\n"
        "hint: disable that rule (wf.msc, Inbound Rules), then allow them once, in a console "
        "run as administrator:\n",
        decision.blockRule);
  } else {
    text =
        "hint: the Windows Firewall may block the board's requests to UDP port 69.\n"
        "hint: allow them once, in a console run as administrator:\n";
  }
  // Each text above ends in a line break, so the command stands on a line of its own.
  return text + fmt::format("hint:   {}\n", kAllowCommand);
}

}  // namespace

void hintFirewall(platform::Firewall& firewall, Output& err) {
  if (!firewall.available()) {
    return;
  }
  auto state = firewall.state();
  // A failed query becomes an unknown decision carrying the error text, so logging and the hint
  // need no path of their own for it.
  platform::AccessDecision decision =
      state ? platform::inboundUdpAccess(*state, kTftpPort)
            : platform::AccessDecision{platform::Access::unknown, state.error().text()};
  LOG(INFO) << "Windows Firewall, UDP port " << kTftpPort << ": " << decision.reason;
  if (decision.access == platform::Access::allowed) {
    return;
  }
  (void)err.write(hintText(decision));
}

}  // namespace zel::driver
