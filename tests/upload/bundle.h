// What tests lay out beside a program: a temporary directory that removes itself, small shell
// scripts standing in for the programmer tool, an avrdude (Debian's, or the Windows one we ship)
// laid out as it ships beside the program, and an Intel hex image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zel::upload::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `body` as an executable /bin/sh script at `path`, making its directories.
void writeScript(const std::filesystem::path& path, const std::string& body);

// The whole text of a file.
std::string readText(const std::filesystem::path& path);

// `bytes` as Intel hex records of 16 data bytes from address 0, with the end record.
std::string intelHex(const std::vector<std::uint8_t>& bytes);

// `size` bytes that look like a program image and are the same on every run.
std::vector<std::uint8_t> sketchImage(std::size_t size);

inline const std::filesystem::path kSystemAvrdude = "/usr/bin/avrdude";
inline const std::filesystem::path kSystemAvrdudeConf = "/etc/avrdude.conf";

// Lays out under `execDir` what ships beside the program for the programming: the programmer
// tool `tool` in avr/bin/ under its own file name (the system's avrdude unless told), the
// configuration `configuration` as avr/etc/avrdude.conf and avr/ZelSerialTerminal.kst.hex made
// of `image`.
void layOutAvrdude(const std::filesystem::path& execDir, const std::vector<std::uint8_t>& image,
                   const std::filesystem::path& tool = kSystemAvrdude,
                   const std::filesystem::path& configuration = kSystemAvrdudeConf);

}  // namespace zel::upload::test
