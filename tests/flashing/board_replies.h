// What a board prints during each batch of the dialogue, written as U-Boot and a Linux shell
// print it (echo of the typed line, CR LF, prompts), for scripting a ScriptedExpecter. A step
// that spans several batches gives one text per batch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace zel::test::replies {

// The CRC-32 of the tests' two image files (flash_fixture.h's).
inline constexpr std::uint32_t kBootloaderFileCrc = 0x1a2b3c4d;
inline constexpr std::uint32_t kSystemFileCrc = 0x5e6f7a8b;
// What the bootloader region of a board with an old bootloader reads back as.
inline constexpr std::uint32_t kOldBootloaderCrc = 0x0b0071d0;

inline std::string linuxShell() {
  return "\r\nroot@Zel:/# reboot -f\r\n[  512.1] reboot: Restarting system\r\n";
}

inline std::string oldBanner() {
  return "\r\nU-Boot 1.1.4 (Oct 10 2016)\r\nDRAM:  64 MB\r\nFlash:  16 MB\r\n"
         "Hit any key to stop autoboot:  1 ";
}
inline std::string installedBanner() {
  return "\r\nU-Boot 2016.09 (Jan 01 2018)\r\nDRAM:  64 MiB\r\n"
         "autoboot in 3 seconds, stop with 'hover'";
}

inline std::string prompt(const std::string& name) {
  return fmt::format("\r\n{0}> printenv ipaddr\r\nipaddr=192.168.1.1\r\n{0}> ", name);
}

inline std::string addressesSet(const std::string& server, const std::string& ip,
                                const std::string& name) {
  return fmt::format(
      "setenv serverip {0}\r\n{2}> printenv serverip\r\nserverip={0}\r\n{2}> setenv ipaddr {1}\r\n"
      "{2}> printenv ipaddr\r\nipaddr={1}\r\n{2}> ping {0}\r\nUsing eth0 device\r\n"
      "host {0} is alive\r\n{2}> ",
      server, ip, name);
}
inline std::string pingFails(const std::string& server, const std::string& ip,
                             const std::string& name) {
  return fmt::format(
      "setenv serverip {0}\r\n{2}> printenv serverip\r\nserverip={0}\r\n{2}> setenv ipaddr {1}\r\n"
      "{2}> printenv ipaddr\r\nipaddr={1}\r\n{2}> ping {0}\r\nUsing eth0 device\r\n"
      "ping failed; host {0} is not alive\r\n{2}> ",
      server, ip, name);
}

inline std::string download(const std::string& file, std::int64_t reported) {
  return fmt::format(
      "tftp 0x80060000 {0}\r\nUsing eth0 device\r\nTFTP from server 10.0.0.5; our IP address is "
      "10.0.0.24\r\nFilename '{0}'.\r\nLoad address: 0x80060000\r\nLoading: #################\r\n"
      "done\r\nBytes transferred = {1} ({1:x} hex)\r\n",
      file, reported);
}

// U-Boot's crc32 of the download just made ($fileaddr, $filesize), at the prompt `name` + ">":
// the checksum `crc` (the file's, when the download is whole).
inline std::string downloadChecked(const std::string& name, std::int64_t size, std::uint32_t crc) {
  return fmt::format(
      "{0}> crc32 $fileaddr $filesize\r\nCRC32 for 80060000 ... {1:08x} ==> {2:08x}\r\n", name,
      0x80060000 + static_cast<std::uint32_t>(size) - 1, crc);
}

// U-Boot's crc32 over `size` bytes of flash at `address`, at the prompt `name` + ">", answering
// with the checksum `crc` of what the flash holds.
inline std::string flashChecked(const std::string& name, std::uint32_t address, std::int64_t size,
                                std::uint32_t crc) {
  const auto last = address + static_cast<std::uint32_t>(size) - 1;
  return fmt::format("crc32 0x{0:x} 0x{1:x}\r\nCRC32 for {0:08x} ... {2:08x} ==> {3:08x}\r\n{4}> ",
                     address, size, last, crc, name);
}
// U-Boot's crc32 of each 64 KiB sector of the bootloader's region (0x9f000000, four sectors),
// at the prompt `name` + ">", one checksum for each.
inline std::string sectorsChecked(const std::string& name, const std::vector<std::uint32_t>& crcs) {
  std::string text;
  for (std::size_t i = 0; i < crcs.size(); ++i) {
    text +=
        flashChecked(name, 0x9f000000 + static_cast<std::uint32_t>(i) * 0x10000, 0x10000, crcs[i]);
  }
  return text;
}

// The answer of a bootloader that has no crc32 command.
inline std::string noFlashCheck(const std::string& name, std::uint32_t address, std::int64_t size) {
  return fmt::format("crc32 0x{0:x} 0x{1:x}\r\nUnknown command 'crc32' - try 'help'\r\n{2}> ",
                     address, size, name);
}

// The bootloader write at the prompt `name` + ">", batch by batch: the download of `reported`
// bytes and its checksum; the region read back before its erase (the old bootloader's
// kOldBootloaderCrc); the erase and the copy; the read-back, finding `crc` in flash; the
// environment's erase and the reset.
inline std::vector<std::string> bootloaderWritten(const std::string& name, const std::string& file,
                                                  std::int64_t reported, std::uint32_t crc) {
  return {fmt::format("printenv ipaddr\r\nipaddr=10.0.0.24\r\n{0}> ", name) +
              download(file, reported) + downloadChecked(name, reported, kBootloaderFileCrc) +
              name + "> ",
          flashChecked(name, 0x9f000000, reported, kOldBootloaderCrc),
          fmt::format("erase 0x9f000000 +0x40000\r\n\r\n.... Erased 4 sectors\r\n{0}> "
                      "cp.b $fileaddr 0x9f000000 $filesize\r\nCopy to Flash... write addr: "
                      "9f000000\r\ndone\r\n{0}> ",
                      name),
          flashChecked(name, 0x9f000000, reported, crc),
          "erase 0x9f040000 +0x10000\r\n\r\n. Erased 1 sectors\r\n" + name + "> reset\r\n"};
}

// After the installed bootloader's countdown (installedBanner()): stopped, the board name saved.
inline std::string installedBoardNameSaved(const std::string& board) {
  return fmt::format(
      "\r\nkestrel> printenv ipaddr\r\n## Error: \"ipaddr\" not defined\r\nkestrel> "
      "setenv board {}\r\nkestrel> saveenv\r\nSaving Environment to Flash...\r\n"
      "Protect off 9F040000 ... 9F04FFFF\r\nErasing Flash...\r\nWriting to Flash... "
      "done\r\nkestrel> ",
      board);
}

// The system-image write at the installed prompt, batch by batch: the board name, the download
// of `reported` bytes, the erase and the copy; the read-back, finding `crc` in flash; the reset
// into the new system.
inline std::vector<std::string> systemWritten(const std::string& board, const std::string& file,
                                              std::int64_t reported, std::uint32_t crc) {
  return {fmt::format("printenv board\r\nboard={}\r\nkestrel> ", board) + download(file, reported) +
              downloadChecked("kestrel", reported, kSystemFileCrc) +
              "kestrel> erase 0x9f050000 +0x6a0004\r\n\r\n....... Erased 107 sectors\r\n"
              "kestrel> printenv serverip\r\nserverip=10.0.0.5\r\nkestrel> cp.b $fileaddr "
              "0x9f050000 $filesize\r\nCopy to Flash... write addr: 9f050000\r\ndone\r\n"
              "kestrel> printenv serverip\r\nserverip=10.0.0.5\r\nkestrel> ",
          flashChecked("kestrel", 0x9f050000, reported, crc),
          "reset\r\n\r\nU-Boot 2016.09\r\nautoboot in 3 seconds, stop with 'hover'\r\n"
          "## Booting image at 9f050000 ...\r\n## Transferring control to Linux (at address "
          "80060000) ...\r\n\r\nStarting kernel ...\r\n"};
}

}  // namespace zel::test::replies
