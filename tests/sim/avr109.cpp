// Placeholder until the simulated bootloader is written.
#include "sim/avr109.h"

namespace zel::sim {

std::expected<std::unique_ptr<Avr109Bootloader>, Error> Avr109Bootloader::start(
    std::vector<std::uint8_t>, std::chrono::milliseconds, LeaveHandler) {
  return fail("the simulated AVR109 bootloader is not built yet");
}

}  // namespace zel::sim
