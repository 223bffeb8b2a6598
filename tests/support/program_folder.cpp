/*
 * The constructor makes a fresh directory and fills it, taking each file's place from the same
 * accessors the tests use, so a test that spoils a file hits the one written here. The destructor
 * removes the whole tree.
 */
#include "support/program_folder.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <system_error>

#include "flashing/context.h"

namespace zel::test {
namespace {

namespace fs = std::filesystem;

void writeText(const fs::path& path, const std::string& text) {
  // Binary mode keeps line feeds and sizes as given on Windows too. The temporary stream closes at
  // the end of the statement, so the file is complete on return.
  std::ofstream(path, std::ios::binary) << text;
}

// A directory name no other ProgramFolder of any test process holds.
fs::path freshDirectory() {
  static std::atomic<int> made{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  for (;;) {
    fs::path dir = fs::temp_directory_path() /
                   ("zelflash-folder-" + std::to_string(stamp) + "-" + std::to_string(made++));
    std::error_code ec;
    // create_directory returns false for a directory that already exists, so a name in use leads
    // to the next number.
    if (fs::create_directory(dir, ec)) {
      return dir;
    }
  }
}

}  // namespace

ProgramFolder::ProgramFolder() : path_(freshDirectory()) {
  fs::create_directories(path_ / "tftp");
  fs::create_directories(path_ / "avr" / "bin");
  fs::create_directories(path_ / "avr" / "etc");
  writeText(bootloaderImage(), std::string(0x2d000, '\xb1'));
  writeText(systemImage(), std::string(434180, '\x5e'));
  writeText(tool(), "#!/bin/sh\nexit 1\n");
  // A newly written file has no execute permission. This must follow the write, as permissions()
  // throws for a missing file.
  fs::permissions(tool(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  writeText(configuration(), "# avrdude's configuration\n");
  // Only the end-of-file record of Intel HEX: a well-formed file without data.
  writeText(sketch(), ":00000001FF\n");
}

ProgramFolder::~ProgramFolder() {
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

fs::path ProgramFolder::bootloaderImage() const {
  return path_ / "tftp" / flashing::kBootloaderImageName;
}
fs::path ProgramFolder::systemImage() const {
  return path_ / "tftp" / flashing::kSysupgradeImageName;
}
fs::path ProgramFolder::tool() const {
#ifdef _WIN32
  return path_ / "avr" / "bin" / "avrdude.exe";
#else
  return path_ / "avr" / "bin" / "avrdude";
#endif
}
fs::path ProgramFolder::configuration() const {
  return path_ / "avr" / "etc" / "avrdude.conf";
}
fs::path ProgramFolder::sketch() const {
  return path_ / "avr" / "ZelSerialTerminal.kst.hex";
}

}  // namespace zel::test
