#include "platform/files.h"
#include "platform/win32/win32.h"

// After win32.h, which brings <windows.h> lean and <winsock2.h> before anything else includes it.
#include <shlobj.h>

namespace zel::platform {

std::filesystem::path userDataDir() {
  PWSTR folder = nullptr;
  std::filesystem::path found;
  if (::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder) == S_OK) {
    found = std::filesystem::path(folder);
  }
  ::CoTaskMemFree(folder);  // also when the call failed
  if (found.empty()) {
    if (const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA"); local && *local) {
      found = std::filesystem::path(local);
    }
  }
  return found;
}

Result writeFileDurably(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path temporary = path.wstring() + L".new";
  const std::string shown = narrow(path.wstring());
  UniqueHandle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    return std::unexpected(windowsError("Write " + shown, ::GetLastError()));
  }
  DWORD written = 0;
  if (!::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
      written != text.size()) {
    return std::unexpected(windowsError("Write " + shown, ::GetLastError()));
  }
  if (!::FlushFileBuffers(file.get())) {
    return std::unexpected(windowsError("Write " + shown, ::GetLastError()));
  }
  file.reset();
  if (!::MoveFileExW(temporary.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected(windowsError("Write " + shown, ::GetLastError()));
  }
  return {};
}

}  // namespace zel::platform
