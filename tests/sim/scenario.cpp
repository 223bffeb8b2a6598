/*
 * Builds the two bootloaders a simulated board can hold and the shortened delays that tests run
 * at. Each bootloader starts from BootloaderBuild's defaults and changes just what sets that build
 * apart, so a new default in the struct reaches both unless it is overridden here. The images they
 * carry matter beyond their content, since a board picks its build by the image in flash.
 */
#include "sim/scenario.h"

#include <ostream>

#include "sim/images.h"

namespace zel::sim {

void PrintTo(Start start, std::ostream* os) {
  switch (start) {
    case Start::linuxShell:
      *os << "linuxShell";
      return;
    case Start::ubootPrompt:
      *os << "ubootPrompt";
      return;
    case Start::silent:
      *os << "silent";
      return;
  }
}

BootloaderBuild oldBootloader(std::string prompt) {
  BootloaderBuild b;
  b.version = "U-Boot 1.1.4-g3ac1e27 (Jun 12 2016 - 14:30:12)";
  b.banner = {"", "Zel (ar933x) U-boot", "", "DRAM:  64 MB", "Flash: 16 MB"};
  b.prompt = std::move(prompt);
  // With anyKey no word is needed, so stopWord stays empty.
  b.form = AutobootForm::anyKey;
  b.simpleParser = true;
  b.saveenvResult = false;
  b.defaultEnvironment = {{"bootargs", "console=ttyATH0,115200 rootfstype=squashfs,jffs2 noinitrd"},
                          {"bootcmd", "bootm 0x9f050000"},
                          {"bootdelay", "3"},
                          {"baudrate", "115200"},
                          {"ethaddr", "0x00:0xaa:0xbb:0xcc:0xdd:0xee"},
                          {"ipaddr", "192.168.1.1"},
                          {"serverip", "192.168.1.2"},
                          {"stdin", "serial"},
                          {"stdout", "serial"},
                          {"stderr", "serial"}};
  b.image = makeBootloaderImage(0x30000, 11);
  return b;
}

BootloaderBuild installedBootloader(std::vector<std::uint8_t> image) {
  BootloaderBuild b;
  b.version = "U-Boot 2018.03-kestrel (Apr 20 2018 - 09:15:33 +0000)";
  b.banner = {"", "DRAM:  64 MiB", "Flash: 16 MiB"};
  b.prompt = "kestrel";
  b.form = AutobootForm::stopWith;
  b.stopWord = std::string(kInstalledStopWord);
  b.tsize = true;
  b.defaultEnvironment = {{"bootargs", "console=ttyS0,115200 rootfstype=squashfs,jffs2 noinitrd"},
                          {"bootcmd", "bootm 0x9f050000"},
                          {"bootdelay", "3"},
                          {"baudrate", "115200"},
                          {"ethaddr", "00:aa:bb:cc:dd:ee"},
                          {"ipaddr", "192.168.1.1"},
                          {"serverip", "192.168.1.2"},
                          {"loadaddr", "0x80060000"}};
  b.image = std::move(image);
  return b;
}

// Divides each listed delay in place through a pointer: restart goes from 300 ms to 30 ms,
// arpTimeout from 25 s to 2.5 s, and a zero writeSector stays zero. A delay added to Timing keeps
// its real length until it is listed here as well.
Timing Timing::fast() {
  Timing t;
  for (std::chrono::nanoseconds* delay :
       {&t.countdownTick, &t.restart, &t.linuxBoot, &t.pingTimeout, &t.arpTimeout, &t.pingReply,
        &t.tftpRetry, &t.eraseSector, &t.writeSector, &t.tftpBlock, &t.usbReappear}) {
    *delay /= kTestPace;
  }
  return t;
}

}  // namespace zel::sim
