#include "flashing/bootloader.h"

#include <chrono>
#include <string>

#include "flashing/dialogue.h"

namespace zel::flashing {

using namespace std::chrono_literals;

FlashResult replaceBootloader(Dialogue& d) {
  d.host.out.line("Flashing Bootloader");
  const std::string oldPrompt = d.fwShell + ">";
  if (FlashResult setUp = setUpAddresses(d, oldPrompt); !setUp.ok()) {
    return setUp;
  }
  d.host.sleep(2s);

  // The download check comes before the first erase: a download of any other size stops the
  // batch with the old bootloader still in place.
  const expect::BatchResult write =
      runBatch(d.exp, bootloaderWriteBatch(oldPrompt, d.ctx.bootloaderFirmware));
  if (!write.ok()) {
    return {lastOutput(write), write.err};
  }
  d.host.sleep(1s);

  const expect::BatchResult installed =
      runBatch(d.exp, installedBootloaderBatch(d.ctx.targetBoard));
  if (!installed.ok()) {
    return {lastOutput(installed), installed.err};
  }
  d.fwShell = std::string(kInstalledPromptName);
  return {};
}

}  // namespace zel::flashing
