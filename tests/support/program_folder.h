// The folder of a zelflash program as the file checks at the start of an update want it, in a
// temporary directory: tftp/ with both images (small, made up), avr/bin/ with a programmer tool
// that fails when run, avr/etc/avrdude.conf and a sketch. For runs of the driver that end before
// the tool would run; a test spoils one file to see the check that refuses it.
//
// The directory is removed when the ProgramFolder is destroyed.
#pragma once

#include <filesystem>

namespace zel::test {

class ProgramFolder {
 public:
  ProgramFolder();
  ~ProgramFolder();
  ProgramFolder(const ProgramFolder&) = delete;
  ProgramFolder& operator=(const ProgramFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path bootloaderImage() const;
  std::filesystem::path systemImage() const;
  // The file that runs: avr/bin/avrdude, with ".exe" on Windows.
  std::filesystem::path tool() const;
  std::filesystem::path configuration() const;
  std::filesystem::path sketch() const;

 private:
  std::filesystem::path path_;
};

}  // namespace zel::test
