// The serial facility on this machine's libserialport. Reading and closing on a live line are
// tested on a pseudo-terminal in serial_fd_test.cpp: libserialport only opens names that the
// system lists as serial ports, which a pseudo-terminal's slave is not.
#include "platform/serial.h"

#include <cctype>
#include <filesystem>

#include <gtest/gtest.h>

namespace zel::platform {
namespace {

TEST(SerialPorts, OpeningANameWithNoPortBehindItFails) {
  auto ports = makeSerialPorts();
  for (const char* name : {"/dev/ttyZEL-none", "/dev/pts/zel-none", "COM7", "ttyACM0", ""}) {
    auto port = ports->open(name, 115200);
    ASSERT_FALSE(port) << name;
    EXPECT_EQ(port.error().text(), "Serial port not found") << name;
  }
}

TEST(SerialPorts, APortWhoseModeCannotBeSetIsInvalid) {
  // The multiplexer of pseudo-terminals is listed as a tty but takes no serial line settings.
  if (!std::filesystem::exists("/sys/class/tty/ptmx")) {
    GTEST_SKIP() << "no ptmx in sysfs";
  }
  auto port = makeSerialPorts()->open("/dev/ptmx", 115200);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().text(), "Invalid serial port");
}

TEST(SerialPorts, TheTwoListingsAgree) {
  auto ports = makeSerialPorts();
  auto detailed = ports->detailedList();
  auto names = ports->list();
  ASSERT_TRUE(detailed) << detailed.error().text();
  ASSERT_TRUE(names) << names.error().text();
  ASSERT_EQ(detailed->size(), names->size());
  auto isId = [](const std::string& id) {
    if (id.size() != 4) {
      return false;
    }
    for (char c : id) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) ||
          std::isupper(static_cast<unsigned char>(c))) {
        return false;
      }
    }
    return true;
  };
  for (std::size_t i = 0; i < names->size(); ++i) {
    const PortInfo& port = (*detailed)[i];
    EXPECT_EQ(port.name, (*names)[i]);
    if (port.usb) {
      EXPECT_TRUE(isId(port.vendorId)) << port.name << " " << port.vendorId;
      EXPECT_TRUE(isId(port.productId)) << port.name << " " << port.productId;
    } else {
      EXPECT_EQ(port.vendorId + port.productId + port.serialNumber, "") << port.name;
    }
  }
}

}  // namespace
}  // namespace zel::platform
