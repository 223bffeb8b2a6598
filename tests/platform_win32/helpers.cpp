/*
 * Collects a reader's output into one string and manages scratch directories, whose names join a
 * clock tick, which tells runs apart, with a counter, which tells objects in one run apart.
 */
#include "helpers.h"

#include <atomic>

#include "platform/win32/win32.h"

namespace zel::platform::test {

std::string readAll(Reader& reader) {
  std::string out;
  char buffer[4096];
  for (;;) {
    auto n = reader.read(buffer);
    if (!n) {
      return out;
    }
    out.append(buffer, *n);
  }
}

TempDir::TempDir(const std::wstring& name) {
  static std::atomic<int> counter{0};
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  path_ = std::filesystem::temp_directory_path() / (L"zel-" + std::to_wstring(now.QuadPart) + L"-" +
                                                    std::to_wstring(counter++) + L"-" + name);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // In the form without the length limit, since tests make paths longer than MAX_PATH.
  std::error_code ec;
  // The prefix turns off Windows' own path clean-up, so the path is normalised first. Passing ec
  // keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(L"\\\\?\\" + path_.lexically_normal().make_preferred().wstring(), ec);
}

}  // namespace zel::platform::test
