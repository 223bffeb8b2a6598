#include "flashing/flash_note.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/paths.h"

namespace zel::flashing {
namespace {

constexpr std::string_view kHeading = "zelflash: a write to this board's flash has not ended";
constexpr std::string_view kSerialKey = "board ";
constexpr std::string_view kBootloaderLine = "bootloader being written";
// The bootloader region's CRC-32 as read just before its erase, 8 hexadecimal digits after it.
constexpr std::string_view kBeforeKey = "bootloader read before its erase: ";
constexpr std::string_view kEnvironmentLine = "environment erased, not saved again";

// A file name holds this many bytes of a serial number at most, two hex digits each: a name of
// 143 characters, which leaves a data folder's path 116 of the 260 that Windows allows a path.
// USB serial numbers are seldom longer than 32 characters.
constexpr std::size_t kLongestSerialNumber = 64;

// The serial number as a file name, one-to-one: the hex digits of its bytes, so that no two
// serial numbers share a file ("ZEL.1" and "ZEL:1", or "zel1" and "ZEL1" on a file system that
// ignores case), and no byte is one a file name may not hold. Empty when there can be no note.
std::string fileNameOf(const std::string& serialNumber) {
  if (serialNumber.empty() || serialNumber.size() > kLongestSerialNumber) {
    return {};
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name = "flash-note-";
  for (char c : serialNumber) {
    const auto byte = static_cast<unsigned char>(c);
    name += kDigits[byte >> 4];
    name += kDigits[byte & 0xf];
  }
  return name + ".txt";
}

}  // namespace

FlashNote::FlashNote(std::filesystem::path folder, std::string serialNumber)
    : folder_(std::move(folder)), serialNumber_(std::move(serialNumber)) {}

std::filesystem::path FlashNote::path() const {
  const std::string name = fileNameOf(serialNumber_);
  return folder_.empty() || name.empty() ? std::filesystem::path() : folder_ / name;
}

FlashRecord FlashNote::read(FlashRecord::Observer observer) const {
  FlashRecord record(std::move(observer));
  if (path().empty()) {
    return record;
  }
  std::ifstream in(path());
  bool ours = false;
  bool bootloader = false;
  bool environment = false;
  std::optional<std::uint32_t> before;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    ours = ours || line == std::string(kSerialKey) + serialNumber_;
    bootloader = bootloader || line == kBootloaderLine;
    environment = environment || line == kEnvironmentLine;
    if (line.starts_with(kBeforeKey)) {
      std::uint32_t crc = 0;
      const std::string_view digits = std::string_view(line).substr(kBeforeKey.size());
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), crc, 16);
      if (ec == std::errc() && end == digits.data() + digits.size() && digits.size() == 8) {
        before = crc;
      }
    }
  }
  if (ours) {
    record.startFromNote(bootloader, environment, before);
  }
  return record;
}

Result FlashNote::keep(const FlashRecord& record) {
  if (path().empty()) {
    return {};
  }
  std::string text;
  const bool bootloader = record.beingWritten(Region::bootloader);
  const bool environment = record.beingWritten(Region::environment);
  if (bootloader || environment) {
    text = std::string(kHeading) + "\n" + std::string(kSerialKey) + serialNumber_ + "\n";
    if (bootloader) {
      text += std::string(kBootloaderLine) + "\n";
      if (const auto before = record.bootloaderBeforeErase()) {
        text += fmt::format("{}{:08x}\n", kBeforeKey, *before);
      }
    }
    if (environment) {
      text += std::string(kEnvironmentLine) + "\n";
    }
  }
  if (kept_ == text) {
    return {};
  }
  std::error_code ec;
  if (text.empty()) {
    std::filesystem::remove(path(), ec);
    if (ec) {
      return fail("Remove " + platform::utf8Text(path()) + ": " + ec.message());
    }
  } else {
    std::filesystem::create_directories(folder_, ec);
    if (ec) {
      return fail("Create " + platform::utf8Text(folder_) + ": " + ec.message());
    }
    if (Result written = platform::writeFileDurably(path(), text); !written) {
      return written;
    }
  }
  kept_ = text;
  return {};
}

}  // namespace zel::flashing
