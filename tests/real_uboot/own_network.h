// The test program's own network: a network namespace with nothing in it but the loopback
// interface, so that the TFTP server may listen on UDP port 69 and no packet can leave.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zel::real_uboot {

// Moves this process into a new network namespace (inside a new user namespace unless it is
// privileged already), brings its loopback interface up and adds each of `addresses` (dotted
// quads) to it. Must run before the process starts any thread: a process with threads cannot
// enter a new user namespace. Its children (QEMU) share the namespace. The reason, when it
// cannot, else nothing.
[[nodiscard]] std::optional<std::string> enterOwnNetwork(const std::vector<std::string>& addresses);

// The reason enterOwnNetwork gave in this process, or nothing when it succeeded or was not
// called.
const std::optional<std::string>& ownNetworkFailure();

}  // namespace zel::real_uboot
