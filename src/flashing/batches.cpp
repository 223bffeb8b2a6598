#include "flashing/batches.h"

#include <fmt/format.h>
#include <re2/re2.h>

namespace zel::flashing {
namespace {

using namespace std::chrono_literals;

Step send(std::string text) {
  return {Step::Kind::send, std::move(text)};
}
Step expect(std::string pattern) {
  return {Step::Kind::expect, std::move(pattern)};
}
Step sendErase(std::string text, Region region, std::uint32_t sectors) {
  return {Step::Kind::send, std::move(text), std::nullopt, {}, Erase{region, sectors}};
}
Step expect(std::string pattern, std::vector<Answer> answers, Step::Is is) {
  return {Step::Kind::expect, std::move(pattern), std::nullopt,
          std::move(answers), std::nullopt,       is};
}
// An expectation that waits while the board works on its flash.
Step expectAfter(std::string pattern, FlashWork::Kind kind, std::string_view part,
                 std::vector<Answer> answers) {
  return {Step::Kind::expect, std::move(pattern), FlashWork{kind, part}, std::move(answers)};
}

// U-Boot's errors, each matched as the whole line that holds it ("Copy to Flash... Flash not
// Erased"). It states them at once, so each ends its step then instead of at the time-out. A
// download's "Retry count exceeded; starting again" and its "T" marks are no errors: U-Boot may
// go on by itself.
Answer error(std::string words) {
  return {Answer::Kind::error, "[^\\n]*" + std::move(words) + "[^\\n]*\\n"};
}
const Answer kUnknownCommand = error("Unknown command ");

// After the tftp line `command` (without its line feed): U-Boot's errors, and the prompt after
// the line's echo with no "Bytes transferred" line before it. With netretry unset (the default)
// "Retry count exceeded; starting again" and a missing ARP answer end so: the download has failed.
// RE2 has no look-ahead: the lines between are those that do not begin with "By".
std::vector<Answer> downloadErrors(const std::string& command) {
  return {error("TFTP error: "),
          kUnknownCommand,
          {Answer::Kind::failedDownload,
           RE2::QuoteMeta(command) +
               "\\r*\\n(?:(?:[^B\\n][^\\n]*)?\\n|B[^y\\n][^\\n]*\\n)*?[0-9a-zA-Z]+> *$"}};
}
// Where the console shows Linux without its shell prompt: busybox's console prompt, a login
// prompt, or kernel lines ("[   12.345678] ..."); with `shell`, its prompt too.
std::vector<Answer> linuxAnswers(bool shell = false) {
  return {{Answer::Kind::linuxStarting,
           std::string(shell ? "root@|" : "") +
               "Please press Enter to activate this console|login:|\\[ *[0-9]+\\.[0-9]+\\] "}};
}
std::vector<Answer> contactAnswers() {
  std::vector<Answer> answers = linuxAnswers();
  answers.push_back({Answer::Kind::bootloaderPrompt, std::string(kPromptAtEndPattern)});
  return answers;
}
std::vector<Answer> pingErrors() {
  return {error("ping failed; host "), kUnknownCommand};
}
std::vector<Answer> eraseErrors() {
  return {{Answer::Kind::protectedSectors, std::string(kProtectedSectorsPattern)},
          error("Error: "),
          error("Bad address format"),
          kUnknownCommand};
}
std::vector<Answer> copyErrors() {
  return {error("Flash not Erased"),
          error("Can't write to protected Flash sectors"),
          error("Timeout writing to Flash"),
          error("Outside available Flash"),
          error("Error: "),
          error("Bad address format"),
          kUnknownCommand};
}
// A saveenv that failed says "Failed (1)" (after it may have erased the environment's sectors) or
// prints a line with "Error"; one that succeeded gives the prompt back without either ("OK"
// comes from newer bootloaders only).
std::vector<Answer> saveErrors() {
  return {error("Failed"), error("Error"), kUnknownCommand};
}

// The check of the download just made, before anything is erased: U-Boot's CRC-32 of it against
// the file's, at `prompt`.
std::vector<Step> downloadCheckSteps(const ImageFile& image, const std::string& prompt) {
  const std::string command = "crc32 $fileaddr $filesize";
  const std::string checksum = "(?:==>|(?i:crc32 for)[^\n]*?[=:]) *(?:0x)?";
  return {
      send(command + "\n"),
      expect(checksum + fmt::format("(?i:{:08x})", image.crc32),
             {{Answer::Kind::downloadDiffers, checksum + "([0-9a-fA-F]{8})"},
              {Answer::Kind::noDownloadCheck, "Unknown command [^\n]*\n"},
              {Answer::Kind::noDownloadCheck,
               RE2::QuoteMeta(command) + "\r*\n(?s:.*?)" + RE2::QuoteMeta(prompt)}},
             Step::Is::plain),
  };
}

constexpr auto kErase = FlashWork::Kind::erase;
constexpr auto kWrite = FlashWork::Kind::write;

// The longest the board is silent while it erases and writes its bootloader sectors, and while
// it erases, writes and reads back the system image.
constexpr std::chrono::seconds kBootloaderWriteTimeout = 30s;
constexpr std::chrono::seconds kSystemImageTimeout = 90s;
// How long the board may take to answer at all.
constexpr std::chrono::seconds kContactTimeout = 5s;

}  // namespace

std::string bytesTransferredPattern(std::int64_t size) {
  // U-Boot goes on with " (hex hex)": requiring that next character (not the end of the text)
  // also keeps a match from firing while the rest of a longer number is still on its way.
  return fmt::format("Bytes transferred = {}[^0-9]", size);
}

BatchTable rebootBatch() {
  return {{send(std::string(kCtrlC)), expect("root@", contactAnswers(), Step::Is::plain),
           send("reboot -f\n")},
          kContactTimeout};
}

BatchTable wakeBatch() {
  return {{send("\n"), expect("root@", contactAnswers(), Step::Is::plain), send("reboot -f\n")},
          kContactTimeout};
}

BatchTable listenBatch() {
  // The bootloader's erase and copy are the flash work that may run on its region.
  return {{expect(std::string(kPromptAtEndPattern), linuxAnswers(true), Step::Is::plain)},
          kBootloaderWriteTimeout};
}

BatchTable interruptBatch() {
  return {{send(std::string(kCtrlC)),
           expect(std::string(kPromptAtEndPattern), linuxAnswers(true), Step::Is::plain)},
          kContactTimeout};
}

BatchTable abortBatch(std::chrono::seconds timeout) {
  return {{send(std::string(kCtrlC)), expect("(?:Abort|<INTERRUPT>)(?s:.*)\n[0-9a-zA-Z]+> *$")},
          timeout};
}

BatchTable flashWorkEndBatch(std::chrono::seconds timeout) {
  return {{expect(std::string(kPromptAtEndPattern))}, timeout};
}

BatchTable autobootBatch() {
  return {{expect(std::string(kAutobootPattern))}, 20s};
}

// Group 1 captures the prompt's name without the ">", which later tables take back as their
// `prompt`.
BatchTable promptCheckBatch(const std::string& stopCommand) {
  return {{send(stopCommand + "\n"), send("printenv ipaddr\n"), expect("([0-9a-zA-Z]+)>")}, 5s};
}

BatchTable addressBatch(const std::string& serverIp, const std::string& boardIp,
                        const std::string& prompt) {
  return {{
              send("setenv serverip " + serverIp + "\n"),
              expect(prompt),
              send("printenv serverip\n"),
              expect("serverip=" + serverIp),
              send("setenv ipaddr " + boardIp + "\n"),
              send("printenv ipaddr\n"),
              expect("ipaddr=" + boardIp),
              send("ping " + serverIp + "\n"),
              expect("host " + serverIp + " is alive", pingErrors(), Step::Is::ping),
          },
          10s};
}

BatchTable bootloaderWriteBatch(const FlashMap& map, const std::string& prompt,
                                const ImageFile& bootloader) {
  const std::string download = fmt::format("tftp 0x{:x} {}", map.loadAddress, bootloader.name);
  BatchTable table{{
                       send("printenv ipaddr\n"),
                       expect(prompt),
                       send(download + "\n"),
                       expect(bytesTransferredPattern(bootloader.size), downloadErrors(download),
                              Step::Is::bootloaderDownload),
                   },
                   kBootloaderWriteTimeout};
  for (Step& step : downloadCheckSteps(bootloader, prompt)) {
    table.steps.push_back(std::move(step));
  }
  return table;
}

BatchTable bootloaderEraseBatch(const FlashMap& map) {
  const FlashRegion& region = map.bootloader;
  return {{
              sendErase(fmt::format("erase 0x{:x} +0x{:x}\n", region.address, region.size),
                        Region::bootloader, map.sectorsOf(region.size)),
              expectAfter(fmt::format("Erased {} sectors", map.sectorsOf(region.size)), kErase,
                          kBootloaderPart, eraseErrors()),
              send(fmt::format("cp.b $fileaddr 0x{:x} $filesize\n", region.address)),
              expectAfter("done", kWrite, kBootloaderPart, copyErrors()),
          },
          kBootloaderWriteTimeout};
}

BatchTable bootloaderCheckBatch(const FlashMap& map, const std::string& prompt,
                                const ImageFile& bootloader) {
  return flashCheckBatch(map.bootloader.address, bootloader, prompt, kBootloaderWriteTimeout);
}

BatchTable bootloaderSectorsBatch(const FlashMap& map, const std::string& prompt) {
  BatchTable table{{}, kBootloaderWriteTimeout};
  const std::uint32_t sectors = map.sectorsOf(map.bootloader.size);
  for (std::uint32_t i = 0; i < sectors; ++i) {
    const BatchTable one = flashCheckBatch(map.bootloader.address + i * map.sectorSize,
                                           map.sectorSize, prompt, kBootloaderWriteTimeout);
    table.steps.insert(table.steps.end(), one.steps.begin(), one.steps.end());
  }
  return table;
}

BatchTable environmentEraseBatch(const FlashMap& map) {
  const FlashRegion& region = map.environment;
  return {{
              sendErase(fmt::format("erase 0x{:x} +0x{:x}\n", region.address, region.size),
                        Region::environment, map.sectorsOf(region.size)),
              expectAfter(fmt::format("Erased {} sectors", map.sectorsOf(region.size)), kErase,
                          kEnvironmentPart, eraseErrors()),
              send("reset\n"),
          },
          kBootloaderWriteTimeout};
}

// Only listens: the stop word is picked from the text gathered here, so stopping the countdown
// needs a batch of its own.
BatchTable installedCountdownBatch() {
  return {{expect("autoboot in")}, 10s};
}

BatchTable installedBootloaderBatch(const FlashMap& map, const std::string& stopWord,
                                    const std::string& targetBoard) {
  const std::string& prompt = map.installedPrompt;
  return {{
              send(stopWord + "\n"),
              expect(prompt),
              send("printenv ipaddr\n"),
              expect(prompt),
              send("setenv board " + targetBoard + "\n"),
              expect(prompt),
              send("saveenv\n"),
              expect(prompt, saveErrors(), Step::Is::save),
          },
          10s};
}

BatchTable boardNameLineBatch(const FlashMap& map) {
  const std::string& prompt = map.installedPrompt;
  return {{
              send("printenv board\n"),
              expect("board=([^\r\n]*)\r*\n",
                     {{Answer::Kind::noValue, "printenv board\r*\n(?s:.*?)" + prompt}},
                     Step::Is::plain),
          },
          10s};
}

BatchTable boardNameBatch(const FlashMap& map, const std::string& targetBoard) {
  const std::string& prompt = map.installedPrompt;
  return {{
              send("setenv board " + targetBoard + "\n"),
              expect(prompt),
              send("saveenv\n"),
              expect(prompt, saveErrors(), Step::Is::save),
          },
          10s};
}

BatchTable systemImageBatch(const FlashMap& map, const std::string& targetBoard,
                            const ImageFile& image) {
  const std::string& prompt = map.installedPrompt;
  const std::string download = fmt::format("tftp 0x{:x} {}", map.loadAddress, image.name);
  BatchTable table{{
                       send("printenv board\n"),
                       // The whole line: "board=Zel" alone would also match "board=ZelPro". In RE2
                       // "$" is the end of the text, not of a line.
                       expect("board=" + RE2::QuoteMeta(targetBoard) + "\r*\n"),
                       send(download + "\n"),
                       expect(bytesTransferredPattern(image.size), downloadErrors(download),
                              Step::Is::systemDownload),
                   },
                   kSystemImageTimeout};
  for (Step& step : downloadCheckSteps(image, prompt)) {
    table.steps.push_back(std::move(step));
  }
  for (Step& step : systemEraseBatch(map, image).steps) {
    table.steps.push_back(std::move(step));
  }
  return table;
}

BatchTable systemEraseBatch(const FlashMap& map, const ImageFile& image) {
  const std::string& prompt = map.installedPrompt;
  return {{
              // The exact size, not rounded up: U-Boot erases every sector the range touches.
              sendErase(fmt::format("erase 0x{:x} +0x{:x}\n", map.systemImage, image.size),
                        Region::systemImage, map.sectorsOf(static_cast<std::uint32_t>(image.size))),
              expectAfter("Erased [0-9]+ sectors", kErase, kSystemImagePart, eraseErrors()),
              send("printenv serverip\n"),
              expect(prompt),
              send(fmt::format("cp.b $fileaddr 0x{:x} $filesize\n", map.systemImage)),
              expectAfter("done", kWrite, kSystemImagePart, copyErrors()),
              send("printenv serverip\n"),
              expect(prompt),
          },
          kSystemImageTimeout};
}

BatchTable systemImageCheckBatch(const FlashMap& map, const ImageFile& image) {
  return flashCheckBatch(map.systemImage, image, map.installedPrompt, kSystemImageTimeout);
}

BatchTable bootSystemBatch() {
  return {{send("reset\n"), expect(std::string(kHandOverPattern))}, kSystemImageTimeout};
}

BatchTable flashCheckBatch(std::uint32_t address, const ImageFile& image, const std::string& prompt,
                           std::chrono::seconds timeout) {
  return flashCheckBatch(address, static_cast<std::uint32_t>(image.size), prompt, timeout);
}

BatchTable compareBatch(std::uint32_t address, const ImageFile& image, const std::string& prompt) {
  const std::string command = fmt::format("cmp.b 0x{:x} $fileaddr 0x{:x}", address, image.size);
  return {{
              send(command + "\n"),
              expect("Total of ([0-9]+) bytes?(?:\\(s\\))? were the same",
                     {{Answer::Kind::noReadBackCommand, "Unknown command [^\n]*\n"},
                      {Answer::Kind::noChecksum,
                       RE2::QuoteMeta(command) + "\\r*\\n(?s:.*?)" + RE2::QuoteMeta(prompt)}},
                     Step::Is::readBack),
          },
          kBootloaderWriteTimeout};
}

BatchTable flashCheckBatch(std::uint32_t address, std::uint32_t length, const std::string& prompt,
                           std::chrono::seconds timeout) {
  const std::string command = fmt::format("crc32 0x{:x} 0x{:x}", address, length);
  return {{
              send(command + "\n"),
              // The prompt counts only after this line's echo: the one that followed the copy's
              // "done" may still be on its way.
              expect(std::string(kFlashCheckPattern),
                     {{Answer::Kind::noReadBackCommand, "Unknown command [^\\n]*\\n"},
                      {Answer::Kind::noChecksum,
                       RE2::QuoteMeta(command) + "\\r*\\n(?s:.*?)" + RE2::QuoteMeta(prompt)}},
                     Step::Is::readBack),
          },
          timeout};
}

}  // namespace zel::flashing
