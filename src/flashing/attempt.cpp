#include "flashing/attempt.h"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "flashing/address_setup.h"
#include "flashing/batch_runner.h"
#include "flashing/batches.h"
#include "flashing/flash.h"
#include "flashing/installed_bootloader.h"
#include "flashing/read_back.h"

namespace zel::flashing {
namespace {

// The stages of an attempt, in the order of docs/board-dialogue.md.
enum class StageId {
  reboot,            // 1. leave Linux, or ask for the reset button
  listen,            // the bootloader region is being written: the board listened to first
  promptReadBack,    // the board was found at a prompt: its bootloader region read back first
  countdown,         // 2. the autoboot's countdown caught, 3. stopped, the prompt name read
  bootloaderChoice,  // 3's end and 4: whether the bootloader is written
  bootloaderWrite,   // 4. the bootloader's address set-up, write and read-back
  bootloaderFinish,  // the environment's erase, the reset into the new bootloader, its set-up
  savedSettings,     // the board name saved again where the environment was erased
  addressSetUp,      // 5. the addresses, proven by a ping
  systemImageWrite,  // 6. the system image's write and read-back
  boot,              // the reset into the new system
};

// What follows a stage: the next one, or the end of the attempt with its result.
struct Next {
  std::optional<StageId> stage;
  FlashResult result;
};
Next go(StageId stage) {
  return {stage, {}};
}
Next end(FlashResult result) {
  return {std::nullopt, std::move(result)};
}
// On to `stage` when `result` passed; else the attempt ends with it.
Next goIfPassed(FlashResult result, StageId stage) {
  return result.ok() ? go(stage) : end(std::move(result));
}

bool atInstalledPrompt(const Attempt& a) {
  return a.promptName == kInstalledPromptName;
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

// The word that stops the installed bootloader's countdown: the one named by the first banner in
// `gathered` that names a word ("stop with '...'" or "type '...' to enter u-boot console"), else
// the image's own stop string.
std::string installedStopWord(std::string_view gathered) {
  static const RE2 banner(kAutobootPattern);
  re2::StringPiece rest(gathered.data(), gathered.size());
  std::string stopWith;
  std::string typeWord;
  while (RE2::FindAndConsume(&rest, banner, nullptr, &stopWith, &typeWord)) {
    if (!typeWord.empty()) {
      return typeWord;
    }
    if (!stopWith.empty()) {
      return stopWith;
    }
  }
  return std::string(kStopString);
}

// Whether any region of the flash is being written, as far as the record knows.
bool anyBeingWritten(const FlashRecord& record) {
  return record.beingWritten(Region::bootloader) || record.beingWritten(Region::environment) ||
         record.beingWritten(Region::systemImage);
}

// Where a contact with the board ended: the Linux shell took "reboot -f", U-Boot waits at its
// prompt, Linux shows no shell prompt, or the board showed nothing.
enum class Contact { rebooted, prompt, linux, nothing };
Contact contactOf(const TableResult& result) {
  if (result.ok()) {
    return Contact::rebooted;
  }
  if (result.answered && result.answered->kind == Answer::Kind::bootloaderPrompt) {
    return Contact::prompt;
  }
  if (result.answered && result.answered->kind == Answer::Kind::linuxStarting) {
    return Contact::linux;
  }
  return Contact::nothing;
}

// Whether the batch's last expectation met the answer of kind `kind`.
bool answered(const TableResult& result, Answer::Kind kind) {
  return result.answered && result.answered->kind == kind;
}

// A write batch that failed: where it stopped, and for a download whose checksum is not the
// file's, that error.
FlashResult downloadFailure(const Attempt& a, const TableResult& result, const ImageFile& image) {
  FlashResult failed = failedAt(a, result);
  if (answered(result, Answer::Kind::downloadDiffers)) {
    const std::vector<std::string> match = lastMatch(result);
    failed.err = Error::plain(fmt::format(
        "the download of {} does not match the file: CRC-32 {}, the file's {:08x}; nothing was "
        "erased",
        image.name, match.size() > 1 ? match[1] : std::string("?"), image.crc32));
  }
  return failed;
}

// 1. The first contact is a Ctrl-C, which U-Boot answers at its prompt without running anything:
// the Linux shell takes "reboot -f", a board at a bootloader prompt has its bootloader region
// read back there, and a board that shows Linux without a shell, or nothing while no region is
// being written, gets an empty line. One that still shows no shell is asked for the reset
// button; the countdown follows. A board whose bootloader region is being written is listened
// to first instead.
Next reboot(Attempt& a) {
  if (a.record.beingWritten(Region::bootloader)) {
    return go(StageId::listen);
  }
  constexpr int kWakes = 2;  // empty lines for a console that shows Linux starting
  TableResult contact = runBatch(a, rebootBatch());
  for (int wake = 0;; ++wake) {
    const Contact at = contactOf(contact);
    if (at == Contact::rebooted) {
      a.host.out.line("Rebooting the board");
      return go(StageId::countdown);
    }
    if (at == Contact::prompt) {
      a.promptName = bootloaderPromptAtEnd(contact.results.back().match[0]);
      return go(StageId::promptReadBack);
    }
    // A login prompt only asks again; nothing else of Linux is waited out past its second line.
    const bool login = wake > 0 && contact.boardLine == "login:";
    const bool mayWake = at == Contact::linux || (wake == 0 && !anyBeingWritten(a.record));
    if (wake >= kWakes || !mayWake || login) {
      break;
    }
    contact = runBatch(a, wakeBatch());
  }
  a.host.out.line("Reboot the board using ZEL RST button");
  return go(StageId::countdown);
}

// The bootloader region is being written (by this run, or an earlier run's note says so) and the
// board may still be erasing or copying: nothing is sent while that may run, then a Ctrl-C wakes
// it. At a prompt its region is read back there; at Linux it is rebooted, its countdown then
// showing that the bootloader starts. A board that shows nothing is never reset: the attempts
// end with the half-written stop.
Next listen(Attempt& a) {
  TableResult heard = runBatch(a, listenBatch());
  if (!heard.ok() && contactOf(heard) == Contact::nothing) {
    heard = runBatch(a, interruptBatch());
  }
  if (heard.ok()) {
    a.promptName = bootloaderPromptAtEnd(heard.results.back().match[0]);
    return go(StageId::promptReadBack);
  }
  if (contactOf(heard) == Contact::linux) {
    const TableResult reboot = runBatch(a, wakeBatch());
    if (reboot.ok()) {
      a.host.out.line("Rebooting the board");
      return go(StageId::countdown);
    }
  }
  FlashResult silent = failedWith(heard);
  silent.consoleSilent = true;
  return end(std::move(silent));
}

// The board was found at the prompt a.promptName + ">" (or heard there after this run's own
// erase): the bootloader region is read back first, as a whole and then sector by sector, and
// what it holds decides. A cut region, or one that the record says is being written, is written
// from this prompt at once, at the installed bootloader's prompt too and whether or not -bl asks:
// U-Boot runs only from the board's memory. Another build at the installed prompt is written
// only when -bl asks; an old bootloader is replaced as always.
Next promptReadBack(Attempt& a) {
  Output& out = a.host.out;
  const std::string prompt = a.promptName + ">";
  const ImageFile& image = a.settings.bootloaderImage;
  const bool current = atInstalledPrompt(a);
  const ReadBack read = readBack(a, bootloaderCheckBatch(a.map, prompt, image), image);
  switch (read.is) {
    case ReadBack::Is::failed:
      return end(failedWith(read.result));
    case ReadBack::Is::same:
      a.record.whole(Region::bootloader);
      if (current) {
        out.line("The board waits at its bootloader prompt " + prompt + "; going on from there.");
        return go(StageId::bootloaderChoice);
      }
      // An earlier replacement was cut off after its write had read back whole.
      out.line("The board waits at its old bootloader's prompt " + prompt +
               ", and its flash holds " + image.name +
               " already; going on with the bootloader replacement after its write.");
      return go(StageId::bootloaderFinish);
    case ReadBack::Is::differs:
    case ReadBack::Is::unknown:
      break;
  }
  // The region reads back as it was just before the erase that an earlier run's note speaks of:
  // that erase never happened here, and the note is stale or another board's.
  const std::optional<std::uint32_t> before = a.record.bootloaderBeforeErase();
  if (read.is == ReadBack::Is::differs && a.record.beingWritten(Region::bootloader) &&
      !a.record.beingWrittenByThisRun(Region::bootloader) && before && *before == read.crc) {
    a.record.noteDropped();
    out.line(
        fmt::format("The note of an earlier run says this board's bootloader was being "
                    "written, but its region reads back as it was before that run's erase "
                    "(CRC-32 {:08x}): the note is stale or another board's, and is dropped.",
                    read.crc));
  }
  std::optional<SectorsReadBack> sectors;
  if (read.is == ReadBack::Is::differs) {
    sectors = readSectors(a, prompt, image);
    if (sectors->is == SectorsReadBack::Is::failed) {
      return end(failedWith(sectors->result));
    }
  }
  const bool cut = sectors && sectors->is == SectorsReadBack::Is::cut;
  if (cut) {
    a.record.readBackCut(Region::bootloader);
    out.line(
        fmt::format("The board waits at its bootloader prompt {}, and its bootloader region "
                    "reads back as cut: {} of {} sectors erased; writing the bootloader "
                    "again from there. Do not reset or power off the board.",
                    prompt, sectors->erased, sectors->sectors));
    return go(StageId::bootloaderWrite);
  }
  if (a.record.beingWrittenByThisRun(Region::bootloader)) {
    out.line("The board waits at its bootloader prompt " + prompt +
             "; writing the bootloader again from there. Do not reset or power off the board.");
    return go(StageId::bootloaderWrite);
  }
  if (a.record.beingWritten(Region::bootloader)) {
    out.line("The board waits at its bootloader prompt " + prompt +
             ", and an earlier run left its bootloader being written; writing the bootloader "
             "again from there. Do not reset or power off the board.");
    return go(StageId::bootloaderWrite);
  }
  if (!current) {
    out.line("The board waits at its bootloader prompt " + prompt + "; going on from there.");
    return go(StageId::bootloaderChoice);  // an old bootloader is replaced from its prompt
  }
  if (read.is == ReadBack::Is::differs) {
    out.line(fmt::format(
        "The board waits at its bootloader prompt {}; its bootloader differs from {} (CRC-32 "
        "{:08x}, the file's {:08x}) but reads back whole: another build of it, written only when "
        "-bl asks; going on from there.",
        prompt, image.name, read.crc, image.crc32));
    return go(StageId::bootloaderChoice);
  }
  // Nothing shows whether the region is whole, and nothing says that it is being written: the
  // board is reset, which also proves its bootloader.
  out.line("Reboot the board using ZEL RST button");
  return go(StageId::countdown);
}

// 2. Catch the countdown and learn its stop word; 3. stop it and read the prompt name.
Next countdown(Attempt& a) {
  Output& out = a.host.out;
  const TableResult banner = runBatch(a, autobootBatch());
  if (!banner.ok()) {
    return end({"", banner.err});
  }
  // A countdown after a reset: the bootloader in the flash runs, whatever an earlier run's note
  // said.
  if (a.record.beingWritten(Region::bootloader)) {
    a.record.whole(Region::bootloader);
  }
  const std::string stopCommand = stopCommandOf(lastMatch(banner), out);
  out.line("Using stop command: " + stopCommand);

  const TableResult prompt = runBatch(a, promptCheckBatch(stopCommand));
  if (!prompt.ok()) {
    return end({"", prompt.err});
  }
  const std::vector<std::string> promptMatch = lastMatch(prompt);
  a.promptName = promptMatch.empty() ? std::string() : promptMatch.back();
  return go(StageId::bootloaderChoice);
}

// 3's end and 4's decision, once a.promptName holds the prompt name: an old bootloader is
// replaced; the installed one only when -bl asks and this run has not yet written it whole.
Next bootloaderChoice(Attempt& a) {
  Output& out = a.host.out;
  out.line("Got shell: " + a.promptName);
  const bool old = !atInstalledPrompt(a);
  if (old) {
    out.line("fwShell: " + a.promptName);
  }
  a.host.pace.sleep(kAfterPromptPause);
  const bool due = old || (a.settings.replaceBootloader && !a.record.bootloaderReplaced());
  return go(due ? StageId::bootloaderWrite : StageId::savedSettings);
}

// 4. The bootloader written from the prompt a.promptName + ">" and read back. The record
// follows: the bootloader region is being written from just before its erase's send until the
// copy has read back whole (or, on a bootloader that cannot read it back, until the installed
// bootloader's countdown shows after the reset).
Next bootloaderWrite(Attempt& a) {
  a.host.out.line("Flashing Bootloader");
  const std::string oldPrompt = a.promptName + ">";
  if (FlashResult setUp = setUpAddresses(a, oldPrompt); !setUp.ok()) {
    return end(std::move(setUp));
  }
  a.host.pace.sleep(kBeforeBootloaderPause);

  // The download's checks come before the erase: a download of any other size, or whose CRC-32
  // is not the file's, stops the batch with the old bootloader still in place.
  const ImageFile& image = a.settings.bootloaderImage;
  const TableResult write = runBatch(a, bootloaderWriteBatch(a.map, oldPrompt, image));
  if (!write.ok() && !answered(write, Answer::Kind::noDownloadCheck)) {
    return end(downloadFailure(a, write, image));
  }
  if (write.ok()) {
    // The region as it is before its erase, for the note: a later read-back equal to it shows
    // the region untouched, whatever a note says.
    const ReadBack before = readBack(a, bootloaderCheckBatch(a.map, oldPrompt, image), image);
    if (before.is == ReadBack::Is::failed) {
      return end(failedWith(before.result));
    }
    if (before.is != ReadBack::Is::unknown) {
      a.record.readBeforeErase(before.crc);
    }
  } else {
    // No checksum of the download: the region is erased only where cmp.b can read it back.
    const Compare can = compareWithDownload(a, a.map.bootloader.address, image, oldPrompt);
    if (can.is == Compare::Is::failed) {
      return end(failedWith(can.result));
    }
    if (can.is == Compare::Is::unknown) {
      return end({lastOutput(can.result), Error::plain(noReadBackError(a.promptName))});
    }
  }
  if (const TableResult erased = runBatch(a, bootloaderEraseBatch(a.map)); !erased.ok()) {
    return end(failedAt(a, erased));
  }
  if (FlashResult checked = checkBootloaderWrite(a, oldPrompt, image); !checked.ok()) {
    return end(std::move(checked));
  }
  a.record.whole(Region::bootloader, true);
  return go(StageId::bootloaderFinish);
}

// The rest of a replacement whose bootloader write has read back whole: the environment's erase,
// the reset into the installed bootloader, its countdown, and its set-up with the board name
// saved. Afterwards the prompt name is the installed bootloader's.
Next bootloaderFinish(Attempt& a) {
  if (const TableResult erased = runBatch(a, environmentEraseBatch(a.map)); !erased.ok()) {
    return end(failedWith(erased));
  }
  a.host.pace.sleep(kAfterBootloaderResetPause);

  // The word comes from whatever the countdown's expectation gathered: the banner since the
  // reset, and the rest of the countdown's line as far as it had come.
  const TableResult countdown = runBatch(a, installedCountdownBatch());
  if (!countdown.ok()) {
    return end(failedWith(countdown));
  }
  // The new bootloader runs from the flash: a write that could not be read back was whole.
  if (a.record.beingWritten(Region::bootloader)) {
    a.record.whole(Region::bootloader, true);
  }
  const TableResult installed =
      runBatch(a, installedBootloaderBatch(a.map, installedStopWord(lastOutput(countdown)),
                                           a.settings.targetBoard));
  if (!installed.ok()) {
    return end(failedWith(installed));
  }
  a.promptName = std::string(kInstalledPromptName);
  return go(StageId::savedSettings);
}

// Our own erase of the environment (this run's or an earlier one's), or a saveenv that failed,
// left the installed bootloader without its board name: it is saved before the addresses are
// set, so that nothing else is ever saved with it.
Next savedSettings(Attempt& a) {
  if (!atInstalledPrompt(a) || !a.record.beingWritten(Region::environment)) {
    return go(StageId::addressSetUp);
  }
  // The board's own line wins over the record: a note may be another board's, and saving the
  // name onto a board that names another model would defeat the name check.
  const TableResult line = runBatch(a, boardNameLineBatch(a.map));
  if (!line.ok()) {
    return end(failedWith(line));
  }
  const std::vector<std::string> named = lastMatch(line);
  if (!line.answered && named.size() > 1 && named[1] != a.settings.targetBoard) {
    a.host.out.line("The board names itself " + named[1] +
                    "; its saved settings are left as they "
                    "are");
    return go(StageId::addressSetUp);
  }
  a.host.out.line("The bootloader's saved settings are gone; saving the board name " +
                  a.settings.targetBoard + " again");
  const TableResult saved = runBatch(a, boardNameBatch(a.map, a.settings.targetBoard));
  return goIfPassed(saved.ok() ? FlashResult{} : failedWith(saved), StageId::addressSetUp);
}

// 5. The addresses, proven by a ping.
Next addressSetUp(Attempt& a) {
  a.host.out.line("Setting up IP addresses");
  return goIfPassed(setUpAddresses(a, a.promptName + ">"), StageId::systemImageWrite);
}

// 6. The system image, read back before the reset into it.
Next systemImageWrite(Attempt& a) {
  a.host.out.line("Flashing sysupgrade image");
  a.host.pace.sleep(kBeforeSystemImagePause);
  const ImageFile& image = a.settings.systemImage;
  const TableResult write = runBatch(a, systemImageBatch(a.map, a.settings.targetBoard, image));
  if (!write.ok()) {
    if (!answered(write, Answer::Kind::noDownloadCheck)) {
      return end(downloadFailure(a, write, image));
    }
    // No checksum of the download: only its size was checked, and the write's read-back will
    // say so.
    if (const TableResult rest = runBatch(a, systemEraseBatch(a.map, image)); !rest.ok()) {
      return end(failedAt(a, rest));
    }
  }
  if (FlashResult checked =
          checkWrite(a, systemImageCheckBatch(a.map, image), image, "system image");
      !checked.ok()) {
    return end(std::move(checked));
  }
  a.record.whole(Region::systemImage);
  return go(StageId::boot);
}

Next boot(Attempt& a) {
  return end(failedWith(runBatch(a, bootSystemBatch())));
}

struct Stage {
  StageId id;
  std::string_view name;
  Next (*run)(Attempt&);
};

// The stages, in the order of their ids. What follows each is its own answer (Next).
constexpr std::array kStages = {
    Stage{StageId::reboot, "reboot", reboot},
    Stage{StageId::listen, "listen", listen},
    Stage{StageId::promptReadBack, "prompt read-back", promptReadBack},
    Stage{StageId::countdown, "countdown", countdown},
    Stage{StageId::bootloaderChoice, "bootloader choice", bootloaderChoice},
    Stage{StageId::bootloaderWrite, "bootloader write", bootloaderWrite},
    Stage{StageId::bootloaderFinish, "bootloader finish", bootloaderFinish},
    Stage{StageId::savedSettings, "saved settings", savedSettings},
    Stage{StageId::addressSetUp, "address set-up", addressSetUp},
    Stage{StageId::systemImageWrite, "system image write", systemImageWrite},
    Stage{StageId::boot, "boot", boot},
};

constexpr bool inOrder() {
  for (std::size_t i = 0; i < kStages.size(); ++i) {
    if (static_cast<std::size_t>(kStages[i].id) != i) {
      return false;
    }
  }
  return true;
}
static_assert(inOrder(), "kStages must list the stages in the order of their ids");

}  // namespace

FlashResult runAttempt(Attempt& a) {
  // The reboot stage turns to listening while the bootloader region is being written.
  StageId at = StageId::reboot;
  for (;;) {
    const Stage& stage = kStages[static_cast<std::size_t>(at)];
    a.stages.push_back(stage.name);
    Next next = stage.run(a);
    if (!next.stage) {
      next.result.promptName = a.promptName;
      return std::move(next.result);
    }
    at = *next.stage;
  }
}

FlashResult flash(expect::Expecter& exp, FlashSettings settings, const Host& host,
                  FlashRecord& record, const std::string& promptName) {
  Attempt a{exp,    std::move(settings), host,
            record, promptName,          host.flashMap != nullptr ? *host.flashMap : kBoardFlash};
  return runAttempt(a);
}

}  // namespace zel::flashing
