// The hint about the Windows Firewall that an update gives before its file server starts: the
// board's TFTP requests come in on UDP port 69, which the firewall turns away unless a rule
// lets them in.
#pragma once

#include "base/output.h"
#include "platform/firewall.h"

namespace zel::driver {

// The port the board's TFTP requests go to.
inline constexpr int kTftpPort = 69;

// Asks `firewall` whether the board's requests reach this program on every active profile.
// When they may not, or the firewall could not be asked, writes a hint with the command that
// lets them in to `err`; nothing when they do or there is no firewall to ask. The reason goes
// to the log.
void hintFirewall(platform::Firewall& firewall, Output& err);

}  // namespace zel::driver
