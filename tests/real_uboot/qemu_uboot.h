// A real U-Boot: Debian's u-boot-qemu build for the malta board (little-endian MIPS) under
// qemu-system-mipsel, its serial console on two pipes, and an expect session over them.
//
// QEMU's user network gives the board 10.0.2.15 behind the gateway 10.0.2.2; QEMU relays what the
// board sends beyond it through sockets of this process's network namespace (own_network.h).
//
// Order of calls: findMaltaTools, then boot; the session is used from one thread at a time. The
// destructor ends the session, kills QEMU (by its process id) and reaps it, then joins the
// session's tasks.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error.h"
#include "expect/expect.h"

namespace zel::real_uboot {

// The prompt of this U-Boot; it has no autoboot countdown.
inline constexpr std::string_view kPrompt = "maltael # ";

struct MaltaTools {
  std::filesystem::path qemu;   // qemu-system-mipsel
  std::filesystem::path uboot;  // the bootloader image as the package ships it
};

// Where the two are, or what is missing, with the Debian package that brings it.
[[nodiscard]] std::expected<MaltaTools, std::string> findMaltaTools();

class QemuUboot {
 public:
  // Starts QEMU with a copy of the image prepared in `workDir` and waits for the first prompt.
  [[nodiscard]] static std::expected<std::unique_ptr<QemuUboot>, Error> boot(
      const MaltaTools& tools, const std::filesystem::path& workDir);

  ~QemuUboot();
  QemuUboot(const QemuUboot&) = delete;
  QemuUboot& operator=(const QemuUboot&) = delete;

  expect::Session& session() { return *session_; }
  // What the boot printed up to its first prompt.
  const std::string& banner() const { return banner_; }
  // What QEMU itself wrote to its standard error so far.
  std::string qemuLog() const;

 private:
  class Console;
  QemuUboot() = default;

  pid_t pid_ = -1;
  std::filesystem::path logPath_;
  std::unique_ptr<Console> console_;
  std::string banner_;
  std::unique_ptr<expect::Session> session_;  // last: ended before the console goes
};

}  // namespace zel::real_uboot
