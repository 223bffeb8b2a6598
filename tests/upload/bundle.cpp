/*
 * Lays out a folder with avrdude, its configuration and a sketch. layOutAvrdude() copies the two
 * files and stores the image as the text intelHex() makes of it. TempDir owns a folder and deletes
 * it with everything inside.
 */
#include "bundle.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <stdlib.h>

namespace zel::upload::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "zel-upload-XXXXXX").string();
  // mkdtemp() fills in the X's in place, so pattern then holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void writeScript(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string intelHex(const std::vector<std::uint8_t>& bytes) {
  std::string hex;
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    const std::size_t n = std::min<std::size_t>(16, bytes.size() - at);
    // Count and both address bytes; the record type 00 adds nothing.
    unsigned sum = n + (at >> 8) + (at & 0xff);
    hex += fmt::format(":{:02X}{:04X}00", n, at);
    for (std::size_t i = 0; i < n; ++i) {
      hex += fmt::format("{:02X}", bytes[at + i]);
      sum += bytes[at + i];
    }
    // Makes the record's bytes add up to 0 modulo 256: the single byte 01 at address 0 sums to 2,
    // giving ":0100000001FE".
    hex += fmt::format("{:02X}\n", (0x100 - (sum & 0xff)) & 0xff);
  }
  return hex + ":00000001FF\n";
}

std::vector<std::uint8_t> sketchImage(std::size_t size) {
  // The fixed seed gives the same bytes on every run.
  std::mt19937 random(7);
  std::vector<std::uint8_t> image(size);
  for (auto& b : image) {
    b = static_cast<std::uint8_t>(random());
  }
  return image;
}

void layOutAvrdude(const fs::path& execDir, const std::vector<std::uint8_t>& image,
                   const fs::path& tool, const fs::path& configuration) {
  const fs::path avr = execDir / "avr";
  fs::create_directories(avr / "bin");
  fs::create_directories(avr / "etc");
  // copy_file() throws if the target exists, so execDir must not hold an earlier layout.
  fs::copy_file(tool, avr / "bin" / tool.filename());
  fs::copy_file(configuration, avr / "etc" / "avrdude.conf");
  std::ofstream(avr / "ZelSerialTerminal.kst.hex") << intelHex(image);
}

}  // namespace zel::upload::test
