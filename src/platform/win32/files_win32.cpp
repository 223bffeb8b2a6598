/*
 * Finds the user's local data folder, writes files in two ways and describes the running system.
 * One way replaces a whole file through a neighbour named with ".new", so the old content stands
 * until the new is on disk; the other creates a file and returns a Writer that owns its open
 * handle. The writing functions return failures as errors that name the path. The folder lookup
 * returns an empty path instead, and the description leaves out what it cannot learn.
 */
#include <algorithm>
#include <string>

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

// The steps must keep their order: write, flush, close, rename. For "a.txt" the text goes to
// "a.txt.new" in the same directory, and CREATE_ALWAYS overwrites one left there earlier.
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
  // Flushed before the rename, so that the final name does not come to stand for data still held
  // in the system's cache.
  if (!::FlushFileBuffers(file.get())) {
    return std::unexpected(windowsError("Write " + shown, ::GetLastError()));
  }
  // Opened with share mode 0, the file cannot be renamed while this handle is open.
  file.reset();
  if (!::MoveFileExW(temporary.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected(windowsError("Write " + shown, ::GetLastError()));
  }
  return {};
}

namespace {

class Win32NewFile final : public Writer {
 public:
  Win32NewFile(UniqueHandle file, std::string shown)
      : file_(std::move(file)), shown_(std::move(shown)) {}

  Result write(std::string_view bytes) override {
    // Goes on from what was really written, at most 1 MiB a call: 2.5 MiB takes three full writes.
    // Empty input succeeds without a call.
    for (std::size_t done = 0; done < bytes.size();) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
      if (!::WriteFile(file_.get(), bytes.data() + done, chunk, &written, nullptr)) {
        return std::unexpected(windowsError("Write " + shown_, ::GetLastError()));
      }
      done += written;
    }
    return {};
  }

 private:
  UniqueHandle file_;
  std::string shown_;
};

using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
using WineGetVersionFunction = const char*(CDECL*)();

}  // namespace

std::expected<std::unique_ptr<Writer>, Error> createNewFile(const std::filesystem::path& path) {
  const std::string shown = narrow(path.wstring());
  // Others may read it (a user who opens the transcript while the run goes on), not write it.
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    return std::unexpected(windowsError("Create " + shown, ::GetLastError()));
  }
  // CREATE_NEW fails when the name exists, so the writer starts on an empty file.
  return std::make_unique<Win32NewFile>(std::move(file), shown);
}

std::string systemDescription() {
  // GetVersionEx answers with the version the program's manifest names; ntdll's RtlGetVersion
  // with the system's own.
  std::string text = "Windows";
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll != nullptr) {
    auto getVersion = reinterpret_cast<RtlGetVersionFunction>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (getVersion != nullptr && getVersion(&info) == 0) {
      text += " " + std::to_string(info.dwMajorVersion) + "." +
              std::to_string(info.dwMinorVersion) + "." + std::to_string(info.dwBuildNumber);
    }
  }
  // The native query lets a 32-bit program on x64 Windows report x64 rather than x86.
  SYSTEM_INFO system{};
  ::GetNativeSystemInfo(&system);
  switch (system.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      text += " x64";
      break;
    case PROCESSOR_ARCHITECTURE_ARM64:
      text += " arm64";
      break;
    case PROCESSOR_ARCHITECTURE_INTEL:
      text += " x86";
      break;
    default:
      break;
  }
  // Only Wine's ntdll exports this function, so finding it is the test for Wine.
  if (ntdll != nullptr) {
    auto wineVersion = reinterpret_cast<WineGetVersionFunction>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "wine_get_version")));
    if (wineVersion != nullptr) {
      text += std::string(" under Wine ") + wineVersion();
    }
  }
  return text;
}

}  // namespace zel::platform
