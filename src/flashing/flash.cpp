#include "flashing/flash.h"

#include <fmt/format.h>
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

bool atInstalledPrompt(const Dialogue& d) {
  return d.promptName == kInstalledPromptName;
}

// Steps 5 and 6 of an attempt, at the prompt d.promptName + ">".
FlashResult addressesAndSystemImage(Dialogue& d) {
  const Host& host = d.host;
  Output& out = host.out;

  // Our own erase of the environment (this run's or an earlier one's), or a saveenv that failed,
  // left the installed bootloader without its board name: it is saved before the addresses are
  // set, so that nothing else is ever saved with it.
  if (atInstalledPrompt(d) && d.record.beingWritten(Region::environment)) {
    out.line("The bootloader's saved settings are gone; saving the board name " +
             d.settings.targetBoard + " again");
    if (FlashResult saved = saveBoardName(d); !saved.ok()) {
      return saved;
    }
  }

  // 5. Addresses, proven by a ping.
  out.line("Setting up IP addresses");
  if (FlashResult setUp = setUpAddresses(d, d.promptName + ">"); !setUp.ok()) {
    return setUp;
  }

  // 6. The system image, read back before the reset into it.
  out.line("Flashing sysupgrade image");
  host.pace.sleep(kBeforeSystemImagePause);
  const ImageFile& image = d.settings.systemImage;
  const BatchTable table = systemImageBatch(d.map, d.settings.targetBoard, image);
  const auto started = std::chrono::steady_clock::now();
  const TableResult write = runBatch(d, table);
  if (!write.ok()) {
    return {lastOutput(write), write.err,
            failedStep(d, table, write, started, "tftp ", FlashStep::systemDownload)};
  }
  if (FlashResult checked =
          checkWrite(d, systemImageCheckBatch(d.map, image), image, "system image");
      !checked.ok()) {
    return checked;
  }
  d.record.whole(Region::systemImage);
  return failedWith(runBatch(d, bootSystemBatch()));
}

// Steps 3's end to 6, once d.promptName holds the prompt name. An old bootloader is replaced; the
// installed one only when -bl asks and this run has not yet written it whole.
FlashResult fromBootloader(Dialogue& d) {
  Output& out = d.host.out;
  out.line("Got shell: " + d.promptName);
  const bool old = !atInstalledPrompt(d);
  if (old) {
    out.line("fwShell: " + d.promptName);
  }
  d.host.pace.sleep(kAfterPromptPause);

  // 4. The bootloader, when old or asked for: the attempt's decision.
  const bool bootloaderDue =
      old || (d.settings.replaceBootloader && !d.record.bootloaderReplaced());
  if (bootloaderDue) {
    if (FlashResult replaced = writeBootloader(d); !replaced.ok()) {
      return replaced;
    }
  }
  return addressesAndSystemImage(d);
}

// The bootloader written again from the prompt d.promptName + ">", where the board waits with
// its bootloader region being written, then steps 5 and 6.
FlashResult writeAgain(Dialogue& d) {
  if (FlashResult replaced = writeBootloader(d); !replaced.ok()) {
    return replaced;
  }
  return addressesAndSystemImage(d);
}

// The board waits at the bootloader prompt d.promptName + ">" with its bootloader region being
// written by this run: once the console answers there, the bootloader is written again from that
// prompt, without a reset.
FlashResult fromPrompt(Dialogue& d) {
  const std::string prompt = d.promptName + ">";
  const TableResult check = runBatch(d, consoleCheckBatch(prompt));
  if (!check.ok()) {
    FlashResult silent = failedWith(check);
    silent.consoleSilent = true;
    return silent;
  }
  d.host.out.line("The board waits at its bootloader prompt " + prompt +
                  "; writing the bootloader again from there. Do not reset or power off the "
                  "board.");
  return writeAgain(d);
}

FlashResult fromCountdown(Dialogue& d);

// The board was found at the bootloader prompt d.promptName + ">", and this run has not left its
// bootloader region being written: the region is read back first, and its answer decides.
FlashResult atPrompt(Dialogue& d) {
  Output& out = d.host.out;
  const std::string prompt = d.promptName + ">";
  const ImageFile& image = d.settings.bootloaderImage;
  const bool current = atInstalledPrompt(d);
  const ReadBack read = readBack(d, bootloaderCheckBatch(d.map, prompt, image), image);
  switch (read.is) {
    case ReadBack::Is::failed:
      return failedWith(read.result);
    case ReadBack::Is::same:
      d.record.whole(Region::bootloader);
      if (current) {
        out.line("The board waits at its bootloader prompt " + prompt + "; going on from there.");
        return fromBootloader(d);
      }
      // An earlier replacement was cut off after its write had read back whole.
      out.line("The board waits at its old bootloader's prompt " + prompt +
               ", and its flash holds " + image.name +
               " already; going on with the bootloader replacement after its write.");
      if (FlashResult finished = finishReplacement(d); !finished.ok()) {
        return finished;
      }
      return addressesAndSystemImage(d);
    case ReadBack::Is::differs:
    case ReadBack::Is::unknown:
      break;
  }
  if (!current) {
    out.line("The board waits at its bootloader prompt " + prompt + "; going on from there.");
    return fromBootloader(d);  // an old bootloader is replaced from its prompt
  }
  if (d.record.beingWritten(Region::bootloader)) {
    out.line("The board waits at its bootloader prompt " + prompt +
             ", and an earlier run left its bootloader being written; writing the bootloader "
             "again from there. Do not reset or power off the board.");
    return writeAgain(d);
  }
  if (read.is == ReadBack::Is::differs) {
    out.line(
        fmt::format("The board waits at its bootloader prompt {}; its bootloader differs from "
                    "{} (CRC-32 {:08x}, the file's {:08x}); going on from there.",
                    prompt, image.name, read.crc, image.crc32));
    return fromBootloader(d);
  }
  // Nothing shows whether the region is whole, and nothing says that it is being written: the
  // board is reset, which also proves its bootloader.
  out.line("Reboot the board using ZEL RST button");
  return fromCountdown(d);
}

// Steps 2 and 3 and what follows: the countdown after a reboot or the reset button.
FlashResult fromCountdown(Dialogue& d) {
  Output& out = d.host.out;
  // 2. Catch the countdown and learn its stop word.
  const TableResult banner = runBatch(d, autobootBatch());
  if (!banner.ok()) {
    return {"", banner.err};
  }
  // A countdown after a reset: the bootloader in the flash runs, whatever an earlier run's note
  // said.
  if (d.record.beingWritten(Region::bootloader)) {
    d.record.whole(Region::bootloader);
  }
  const std::string stopCommand = stopCommandOf(lastMatch(banner), out);
  out.line("Using stop command: " + stopCommand);

  // 3. Stop it and read the prompt name.
  const TableResult prompt = runBatch(d, promptCheckBatch(stopCommand));
  if (!prompt.ok()) {
    return {"", prompt.err};
  }
  const std::vector<std::string> promptMatch = lastMatch(prompt);
  d.promptName = promptMatch.empty() ? std::string() : promptMatch.back();
  return fromBootloader(d);
}

// One attempt from the reboot stage on.
FlashResult attempt(Dialogue& d) {
  Output& out = d.host.out;
  // 1. Leave Linux, or ask for the button when no shell answers; either way the next step waits
  // for the countdown. A board that answers at a bootloader's prompt is not asked for the
  // button before its bootloader region has been read back.
  const TableResult reboot = runBatch(d, rebootBatch());
  if (reboot.ok()) {
    out.line("Rebooting the board");
  } else if (std::string name = bootloaderPromptAtEnd(lastOutput(reboot)); !name.empty()) {
    d.promptName = name;
    return atPrompt(d);
  } else {
    out.line("Reboot the board using ZEL RST button");
  }
  return fromCountdown(d);
}

}  // namespace

FlashResult flash(expect::Expecter& exp, FlashSettings settings, const Host& host,
                  FlashRecord& record, const std::string& promptName) {
  Dialogue d{exp,    std::move(settings), host,
             record, promptName,          host.flashMap != nullptr ? *host.flashMap : kBoardFlash};
  FlashResult result = record.beingWrittenByThisRun(Region::bootloader) && !promptName.empty()
                           ? fromPrompt(d)
                           : attempt(d);
  result.promptName = d.promptName;
  return result;
}

}  // namespace zel::flashing
