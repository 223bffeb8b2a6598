// Windows programs under Wine, for the tests that run the Windows tools we ship on this system: a
// Wine prefix, a COM port of that prefix linked to a Unix serial device, and runs of Windows
// programs in the prefix.
//
// Wine keeps its Windows side (registry, drive C:, the links of its drives and ports) in a prefix
// directory. WinePrefix::open() uses the one WINEPREFIX names, or makes a new one in a temporary
// directory, which takes Wine several seconds (and some 700 MB); the destructor ends the Wine
// processes of a prefix it made and removes it, and leaves a named prefix as it is.
//
// A COM port is the link dosdevices/comN in the prefix. Wine reads the link each time a program
// opens the port, so a link made while the prefix's Wine processes run is seen at once; the
// WineComPort removes it when destroyed.
//
// Runs block the calling thread; use a prefix and its ports from one thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "bundle.h"

namespace zel::upload::test {

class WinePrefix {
 public:
  // `wine` is Wine's loader (wine64), with wineserver beside it. Sets the prefix up, or brings
  // a named one up to date, by running cmd.exe once; fails with Wine's output when that fails.
  static std::expected<std::unique_ptr<WinePrefix>, Error> open(std::filesystem::path wine);
  ~WinePrefix();
  WinePrefix(const WinePrefix&) = delete;
  WinePrefix& operator=(const WinePrefix&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The Windows name of the absolute `path`, through the drive the prefix maps to "/" (Z: in a
  // prefix Wine made); fails when no drive is mapped there.
  std::expected<std::string, Error> windowsPath(const std::filesystem::path& path) const;

  // Runs `args` with Wine in this prefix, the program (its Windows or Unix path) first: standard
  // input from the null device, standard output and error into the file `log`. A program still
  // running after `limit` is killed, and the run fails. Returns the exit status.
  std::expected<int, Error> run(const std::vector<std::string>& args,
                                const std::filesystem::path& log, std::chrono::seconds limit) const;

 private:
  WinePrefix(std::filesystem::path wine, std::filesystem::path path, bool made);

  // Constant after construction.
  std::filesystem::path wine_;
  TempDir scratch_;  // the logs of the set-up and the end, and a prefix we make
  std::filesystem::path path_;
  bool made_;
};

class WineComPort {
 public:
  // Links the first free name from COM10 up to `device`. Wine numbers the ports it finds from
  // COM1 up and may replace those links at each start, so the low names are left to it; from 10
  // on, names are the ones a Windows program opens only as \\.\COMn.
  static std::expected<WineComPort, Error> link(const WinePrefix& prefix,
                                                const std::filesystem::path& device);
  WineComPort(WineComPort&& other) noexcept;
  WineComPort& operator=(WineComPort&&) = delete;
  ~WineComPort();

  const std::string& name() const { return name_; }  // "COM10"

 private:
  WineComPort(std::string name, std::filesystem::path link)
      : name_(std::move(name)), link_(std::move(link)) {}

  std::string name_;
  std::filesystem::path link_;  // empty once moved from
};

}  // namespace zel::upload::test
