// A Zel board made of real peers: Debian's U-Boot (u-boot-qemu, the qemu_arm build, its prompt
// patched to "kestrel> ") and Debian's armmp Linux with a busybox initramfs, under
// qemu-system-arm's virt machine, with its serial console on a pseudo-terminal.
//
// The second flash bank (64 MiB at 0x04000000, of which U-Boot drives 32 MiB in 128 KiB
// sectors, its first two protected) is a file laid out so:
//   0x04000000  U-Boot's environment: board=Zel, bootdelay=3, bootcmd=source 0x04160000, and
//               the gateway of QEMU's user network;
//   0x04100000  the bootloader region (kQemuFlash): the bootloader file of the update, whole;
//   0x04140000  the environment region of the flash map (unused here);
//   0x04160000  the system image: a U-Boot script image that prints its version line
//               ("zel-qemu system image N") and boots the kernel and the initramfs below;
//   0x04800000  the kernel (zImage); 0x05000000 the initramfs (gzip'd newc cpio).
// The Linux console asks "Please press Enter to activate this console." (busybox's askfirst),
// then gives a shell whose prompt holds "root@"; its `reboot -f` resets the machine into U-Boot.
//
// What the files come from is prepared once per process under build/qemu_board/ (prepare()):
// the patched U-Boot, and the kernel and busybox fetched by fetch-linux with an apt state of its
// own. Each board has a work folder of its own there: its flash file, its QEMU's standard error
// (qemu.log) and everything the console printed (console.log, QEMU's own log of the serial
// line, which it keeps whether or not anyone has the pseudo-terminal open).
//
// Order of calls: fetchLinux, prepare, then QemuBoard::start; one thread uses a board. The
// destructor kills QEMU by its process id and reaps it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/error.h"
#include "flashing/flash_map.h"

namespace zel::qemu_board {

// The flash map that the update is given for this machine.
inline const flashing::FlashMap kQemuFlash{
    .loadAddress = 0x80060000,
    .flashBase = 0x04000000,
    .sectorSize = 0x20000,
    .bootloader = {0x04100000, 0x40000},
    .environment = {0x04140000, 0x20000},
    .systemImage = 0x04160000,
    .installedPrompt = std::string(flashing::kInstalledPromptName) + ">",
};

// Where the flash file starts in the machine's address space.
inline constexpr std::uint32_t kFlashFileBase = 0x04000000;

// The U-Boot prompt once patched.
inline constexpr std::string_view kPrompt = "kestrel> ";

// The version line that system image `version` prints first when it runs.
std::string versionLine(int version);

// What every board of this process is made from.
struct Parts {
  std::filesystem::path qemu;  // qemu-system-arm
  std::filesystem::path mkimage;
  std::filesystem::path uboot;  // the patched U-Boot
  std::vector<std::uint8_t> kernel;
  std::vector<std::uint8_t> initramfs;
};

// Runs fetch-linux once, unless QEMU or U-Boot is missing (then nothing is needed): the kernel
// and busybox in build/qemu_board/linux. It must run before the program enters its own network
// namespace, where the package archive cannot be reached. Its failure, else nothing.
[[nodiscard]] const std::expected<void, std::string>& fetchLinux();

// The parts, prepared once (later calls give the same answer). The reason when they cannot be,
// naming the Debian package that is missing, or what failed.
[[nodiscard]] const std::expected<Parts, std::string>& prepare();

// The folder under build/qemu_board/ where the work folders of the boards lie.
std::filesystem::path runsFolder();

// U-Boot script image `version` (at most 4 KiB: QEMU's flash takes U-Boot's buffered writes of up
// to that whole), made by mkimage in `folder`.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> systemImage(
    const Parts& parts, int version, const std::filesystem::path& folder);

// How the board's network is made (QEMU's user network, in this process's namespace).
struct Network {
  bool restrict = false;  // QEMU drops what the board sends beyond its own gateway
  // A folder for the gateway's own TFTP service (10.0.2.2), which answers what it lacks with an
  // ERROR 1 "File not found"; none: the gateway has no such service.
  std::optional<std::filesystem::path> gatewayTftp;
};

class QemuBoard {
 public:
  // Lays out the flash in `work` (made afresh) with `bootloader` in the bootloader region and
  // `system` as the system image, and starts QEMU.
  [[nodiscard]] static std::expected<std::unique_ptr<QemuBoard>, Error> start(
      const Parts& parts, const std::filesystem::path& work,
      const std::vector<std::uint8_t>& bootloader, const std::vector<std::uint8_t>& system,
      const Network& network = {});

  ~QemuBoard();
  QemuBoard(const QemuBoard&) = delete;
  QemuBoard& operator=(const QemuBoard&) = delete;

  // The name of the console's pseudo-terminal.
  const std::string& consolePort() const { return pty_; }
  // Everything the console printed so far, line ends as they came (CR LF).
  std::string console() const;
  // Waits until `text` has been printed at `from` or after, at most `limit`; the place just
  // after it, or a failure that names the console's log.
  [[nodiscard]] std::expected<std::size_t, Error> waitFor(std::string_view text, std::size_t from,
                                                          std::chrono::milliseconds limit) const;
  // Types `keys` at the console and keeps the pseudo-terminal open until `answer` has been
  // printed after what was there before (at most `limit`); the place after the answer.
  [[nodiscard]] std::expected<std::size_t, Error> type(std::string_view keys,
                                                       std::string_view answer,
                                                       std::chrono::milliseconds limit) const;
  // Ends QEMU (its flash file is then as the board left it) and gives `length` bytes of its flash
  // from `address` on.
  std::vector<std::uint8_t> stopAndRead(std::uint32_t address, std::size_t length);

  const std::filesystem::path& consoleLog() const { return consoleLog_; }

 private:
  QemuBoard() = default;
  void stop();

  pid_t pid_ = -1;
  std::filesystem::path work_;
  std::filesystem::path flash_;
  std::filesystem::path consoleLog_;
  std::string pty_;
};

}  // namespace zel::qemu_board
