#include "platform/serial.h"

namespace zel::platform {
namespace {
class Stub final : public SerialPorts {
 public:
  std::expected<std::vector<PortInfo>, Error> detailedList() override { return std::vector<PortInfo>{}; }
  std::expected<std::vector<std::string>, Error> list() override { return std::vector<std::string>{}; }
  std::expected<std::unique_ptr<SerialPort>, Error> open(const std::string&, int) override {
    return fail("Serial port not found");
  }
};
}  // namespace
std::unique_ptr<SerialPorts> makeSerialPorts() { return std::make_unique<Stub>(); }
}  // namespace zel::platform
