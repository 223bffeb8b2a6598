// Linux and macOS: no firewall to ask. The hint is for Windows, whose firewall turns inbound
// traffic away unless a rule lets it in.
#include "platform/firewall.h"

namespace zel::platform {

std::unique_ptr<Firewall> makeFirewall() {
  return std::make_unique<NoFirewall>();
}

}  // namespace zel::platform
