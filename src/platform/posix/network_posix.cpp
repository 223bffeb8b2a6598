#include "platform/network.h"

namespace zel::platform {
std::unique_ptr<NetworkInterfaces> makeNetworkInterfaces() { return nullptr; }
}  // namespace zel::platform
