// Small helpers of the Windows platform tests.
#pragma once

#include <filesystem>
#include <string>

#include "base/io.h"

namespace zel::platform::test {

// Everything `reader` yields until its end (or a failure).
std::string readAll(Reader& reader);

// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes.
class TempDir {
 public:
  explicit TempDir(const std::wstring& name);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zel::platform::test
