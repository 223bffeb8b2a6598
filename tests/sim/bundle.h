// The files beside a zelflash program, laid out in a temporary directory for the simulated
// board: tftp/ with the two images (made up, deterministic, of a realistic size) and avr/ with
// the system's avrdude, its configuration and a made-up serial-terminal sketch in Intel hex.
//
// The directory is removed when the Bundle is destroyed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "flashing/flash_settings.h"

namespace zel::sim {

class Bundle {
 public:
  static constexpr std::string_view kBootloaderName = flashing::kBootloaderImageName;
  static constexpr std::string_view kSystemName = flashing::kSystemImageName;

  Bundle();
  ~Bundle();
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  // Empty when the directory could not be made.
  const std::filesystem::path& path() const { return path_; }
  const std::vector<std::uint8_t>& bootloaderImage() const { return bootloader_; }
  const std::vector<std::uint8_t>& systemImage() const { return system_; }
  // The bytes of the sketch's hex file, as a programmer writes them from address 0.
  const std::vector<std::uint8_t>& sketch() const { return sketch_; }

 private:
  std::filesystem::path path_;
  std::vector<std::uint8_t> bootloader_;
  std::vector<std::uint8_t> system_;
  std::vector<std::uint8_t> sketch_;
};

// A UDP port on 127.0.0.1 that nobody holds at this moment (0 when none could be had): where a
// test's file server listens and the simulated board's downloads go.
std::uint16_t freeLoopbackUdpPort();

}  // namespace zel::sim
