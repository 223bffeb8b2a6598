#include "flashing/flash.h"

#include <re2/re2.h>

#include "flashing/batches.h"
#include "flashing/bootloader.h"
#include "flashing/dialogue.h"
#include "flashing/installed_bootloader.h"

namespace zel::flashing {
namespace {

// The word that stops the autoboot, from the banner's match: the word of the "type ... to enter
// u-boot console" form, else that of the "stop with" form; empty for the old banner.
std::string stopCommandOf(const std::vector<std::string>& match, Output& out) {
  if (!match.empty() && match[0] == kOldBanner) {
    out.line("Old ZEL detected");
    return {};
  }
  if (match.size() > 3 && !match[3].empty()) {
    return match[3];
  }
  return match.size() > 2 ? match[2] : std::string();
}

// The match list of a batch's last expectation; empty when it reached none.
std::vector<std::string> lastMatch(const expect::BatchResult& result) {
  return result.results.empty() ? std::vector<std::string>() : result.results.back().match;
}

// The prompt name when `gathered` ends in a bootloader's prompt ("ab12> ", waiting for a
// command), else empty.
std::string bootloaderPromptAtEnd(const std::string& gathered) {
  static const RE2 prompt("(?:^|\n)([0-9a-zA-Z]+)> *$");
  std::string name;
  return RE2::PartialMatch(gathered, prompt, &name) ? name : std::string();
}

// `result`, the failure of an attempt, with what it leaves of the bootloader region.
FlashResult leftBy(const Dialogue& d, FlashResult result) {
  if (d.halfWritten) {
    result.halfWritten = HalfWritten{d.promptName, true};
  }
  return result;
}

// Steps 5 and 6 of an attempt, at the prompt d.promptName + ">".
FlashResult addressesAndSystemImage(Dialogue& d) {
  const Host& host = d.host;
  Output& out = host.out;

  // 5. Addresses, proven by a ping.
  out.line("Setting up IP addresses");
  if (FlashResult setUp = setUpAddresses(d, d.promptName + ">"); !setUp.ok()) {
    return setUp;
  }

  // An installed bootloader that lost its saved settings (a run cut off between the erase of its
  // environment and the saving of the board name) has the name saved again, as its set-up does.
  if (d.environmentLost && d.promptName == kInstalledPromptName) {
    out.line("The bootloader's saved settings are gone; saving the board name " +
             d.ctx.targetBoard + " again");
    if (const expect::BatchResult saved = runBatch(d, boardNameBatch(d.map, d.ctx.targetBoard));
        !saved.ok()) {
      return {lastOutput(saved), saved.err};
    }
    d.environmentLost = false;
    d.environmentErased = false;
  }

  // 6. The system image, read back before the reset into it.
  out.line("Flashing sysupgrade image");
  host.pace.sleep(kBeforeSystemImagePause);
  const ImageFile& image = d.ctx.sysupgradeFirmware;
  const BatchTable table = sysupgradeBatch(d.map, d.ctx.targetBoard, image);
  const auto started = std::chrono::steady_clock::now();
  const expect::BatchResult write = runBatch(d, table);
  if (!write.ok()) {
    if (eraseSent(table, write, FlashWork{FlashWork::Kind::erase, kSystemImagePart})) {
      d.systemImagePartial = true;
    }
    return {lastOutput(write), write.err,
            failedStep(d, table, write, started, "tftp ", FlashStep::systemDownload)};
  }
  d.systemImagePartial = true;
  if (FlashResult checked =
          checkWrite(d, systemImageCheckBatch(d.map, image), image, "system image");
      !checked.ok()) {
    return checked;
  }
  d.systemImagePartial = false;
  const expect::BatchResult boot = runBatch(d, bootSystemBatch());
  return {lastOutput(boot), boot.err};
}

// Steps 3's end to 6, once d.promptName holds the prompt name: an old bootloader switches the
// replacement on.
FlashResult fromBootloader(Dialogue& d) {
  Output& out = d.host.out;
  out.line("Got shell: " + d.promptName);
  if (d.promptName != kInstalledPromptName) {
    d.ctx.flashBootloader = true;  // the driver's flag: later attempts replace it as well
    out.line("fwShell: " + d.promptName);
  }
  d.host.pace.sleep(kAfterPromptPause);

  // 4. The bootloader, when asked for or old.
  if (d.ctx.flashBootloader) {
    if (FlashResult replaced = replaceBootloader(d); !replaced.ok()) {
      return leftBy(d, std::move(replaced));
    }
  }
  return addressesAndSystemImage(d);
}

// The board waits at the bootloader prompt d.promptName + ">" with its bootloader region perhaps
// half-written: once the console answers there, the bootloader is written again from that
// prompt, without a reset, and the attempt goes on as after step 4.
FlashResult fromPrompt(Dialogue& d) {
  const std::string prompt = d.promptName + ">";
  const expect::BatchResult check = runBatch(d, consoleCheckBatch(prompt));
  if (!check.ok()) {
    FlashResult silent{lastOutput(check), check.err};
    silent.halfWritten = HalfWritten{d.promptName, false};
    return silent;
  }
  d.host.out.line("The board waits at its bootloader prompt " + prompt +
                  "; writing the bootloader again from there. Do not reset or power off the "
                  "board.");
  if (FlashResult replaced = replaceBootloader(d); !replaced.ok()) {
    return leftBy(d, std::move(replaced));
  }
  return addressesAndSystemImage(d);
}

// `result` with what the attempt leaves for the next: whether the bootloader is to be replaced,
// and where the system image's region stands.
FlashResult withChoice(const Dialogue& d, FlashResult result) {
  result.replaceBootloader = d.ctx.flashBootloader;
  result.systemImagePartial = d.systemImagePartial;
  result.environmentErased = d.environmentErased;
  return result;
}

// One attempt as flash() runs it, on `d`.
FlashResult attempt(Dialogue& d, bool bootloaderWhole) {
  Output& out = d.host.out;

  // 1. Leave Linux, or ask for the button when no shell answers; either way the next step waits
  // for the countdown. A board that answers at a bootloader's prompt is never asked for the
  // button: unless this run has seen its bootloader region whole, nothing tells whether it is.
  const expect::BatchResult reboot = runBatch(d, rebootBatch());
  if (reboot.ok()) {
    out.line("Rebooting the board");
  } else if (std::string name = bootloaderPromptAtEnd(lastOutput(reboot)); !name.empty()) {
    d.promptName = name;
    if (!bootloaderWhole) {
      d.halfWritten = true;
      return fromPrompt(d);
    }
    out.line("The board waits at its bootloader prompt " + name + ">; going on from there.");
    return fromBootloader(d);
  } else {
    out.line("Reboot the board using ZEL RST button");
  }

  // 2. Catch the countdown and learn its stop word.
  const expect::BatchResult banner = runBatch(d, autobootBatch());
  if (!banner.ok()) {
    return {"", banner.err};
  }
  d.environmentLost = lastOutput(banner).find(kDefaultEnvironmentWarning) != std::string::npos;
  const std::string stopCommand = stopCommandOf(lastMatch(banner), out);
  out.line("Using stop command: " + stopCommand);

  // 3. Stop it and read the prompt name.
  const expect::BatchResult prompt = runBatch(d, promptCheckBatch(stopCommand));
  if (!prompt.ok()) {
    return {"", prompt.err};
  }
  const std::vector<std::string> promptMatch = lastMatch(prompt);
  d.promptName = promptMatch.empty() ? std::string() : promptMatch.back();
  return fromBootloader(d);
}

}  // namespace

FlashResult flash(expect::Expecter& exp, FlashSettings ctx, const Host& host,
                  bool bootloaderWhole) {
  Dialogue d{exp, std::move(ctx), host, {}};
  return withChoice(d, attempt(d, bootloaderWhole));
}

FlashResult writeBootloaderAgain(expect::Expecter& exp, FlashSettings ctx, const Host& host,
                                 const std::string& promptName) {
  Dialogue d{exp, std::move(ctx), host, promptName, true};
  return withChoice(d, fromPrompt(d));
}

}  // namespace zel::flashing
