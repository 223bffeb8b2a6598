#include "flashing/flash_note.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/files.h"
#include "platform/paths.h"

namespace zel::flashing {
namespace {

constexpr std::string_view kHeading = "zelflash: a write to this board's flash has not ended";
constexpr std::string_view kSerialKey = "board ";
constexpr std::string_view kBootloaderLine = "bootloader being written";
constexpr std::string_view kEnvironmentLine = "environment erased, not saved again";

// The serial number as a file name: letters, digits, "-" and "_" kept, anything else "_".
std::string fileNameOf(const std::string& serialNumber) {
  std::string name = "flash-note-";
  for (char c : serialNumber) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
    name += plain ? c : '_';
  }
  return name + ".txt";
}

}  // namespace

FlashNote::FlashNote(std::filesystem::path folder, std::string serialNumber)
    : folder_(std::move(folder)), serialNumber_(std::move(serialNumber)) {}

std::filesystem::path FlashNote::path() const {
  return folder_.empty() ? std::filesystem::path() : folder_ / fileNameOf(serialNumber_);
}

FlashRecord FlashNote::read(FlashRecord::Observer observer) const {
  FlashRecord record(std::move(observer));
  if (folder_.empty()) {
    return record;
  }
  std::ifstream in(path());
  bool ours = false;
  bool bootloader = false;
  bool environment = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    ours = ours || line == std::string(kSerialKey) + serialNumber_;
    bootloader = bootloader || line == kBootloaderLine;
    environment = environment || line == kEnvironmentLine;
  }
  if (ours) {
    record.startFromNote(bootloader, environment);
  }
  return record;
}

Result FlashNote::keep(const FlashRecord& record) {
  if (folder_.empty()) {
    return {};
  }
  std::string text;
  const bool bootloader = record.beingWritten(Region::bootloader);
  const bool environment = record.beingWritten(Region::environment);
  if (bootloader || environment) {
    text = std::string(kHeading) + "\n" + std::string(kSerialKey) + serialNumber_ + "\n";
    if (bootloader) {
      text += std::string(kBootloaderLine) + "\n";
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
