/*
 * Opens a file for reading only when it really lies inside a given folder. The file is opened
 * first, then the system is asked for the final paths of the file's and the folder's handles, and
 * these are compared, so links and ".." are judged by where they lead. The handle that passed
 * becomes the one the returned object reads from. Failures carry a refusal kind for the caller and
 * a text naming the path.
 */
#include <string>

#include "platform/folder_file.h"
#include "platform/paths.h"
#include "platform/win32/win32.h"

namespace zel::platform {
namespace {

class Win32FolderFile final : public FolderFile {
 public:
  explicit Win32FolderFile(UniqueHandle file) : file_(std::move(file)) {}

  std::expected<std::size_t, Error> read(std::span<char> buffer) override {
    DWORD got = 0;
    // Caps one read at 256 MiB so that the size fits a DWORD. A result may be shorter than the
    // buffer, and 0 means the end of the file.
    const DWORD want = buffer.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(buffer.size());
    if (!::ReadFile(file_.get(), buffer.data(), want, &got, nullptr)) {
      return std::unexpected(Error::plain(systemErrorText(::GetLastError())));
    }
    return static_cast<std::size_t>(got);
  }

  std::expected<std::int64_t, Error> size() override {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file_.get(), &size)) {
      return std::unexpected(Error::plain(systemErrorText(::GetLastError())));
    }
    return static_cast<std::int64_t>(size.QuadPart);
  }

 private:
  UniqueHandle file_;
};

// Codes not listed, such as access denied or a sharing violation, count as notAllowed.
OpenRefusal refusalFor(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return OpenRefusal::notFound;
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
      return OpenRefusal::notAvailable;
    default:
      return OpenRefusal::notAllowed;
  }
}

// The final path of the open `handle`, every link and junction resolved ("\\?\C:\zel\tftp\a");
// empty on a failure, with the last error set.
std::wstring finalPath(HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      return {};
    }
    // On success n excludes the terminating null; when the buffer is too small, n is the size
    // needed with it. A path of 300 characters gives 301 against 260, the buffer grows to 302, and
    // the next call returns 300.
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(n + 1);
  }
}

bool equalIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

std::expected<std::unique_ptr<FolderFile>, OpenFailure> openInFolder(
    const std::filesystem::path& folder, const std::filesystem::path& path) {
  const std::string shown = utf8Text(path);
  auto failure = [&](OpenRefusal refusal, const std::string& why) {
    return std::unexpected(OpenFailure{refusal, Error::plain("open " + shown + ": " + why)});
  };
  auto systemFailure = [&](DWORD code) { return failure(refusalFor(code), systemErrorText(code)); };

  // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open; a pipe or a device is told
  // apart by its file type below.
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    // Kept before is_directory runs, whose own system calls may change the last error.
    const DWORD code = ::GetLastError();
    std::error_code ec;
    if (code == ERROR_ACCESS_DENIED && std::filesystem::is_directory(path, ec)) {
      return failure(OpenRefusal::notAllowed, "is a directory");
    }
    return systemFailure(code);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return failure(OpenRefusal::notAllowed, "not a regular file");
  }
  const std::wstring real = finalPath(file.get());
  if (real.empty()) {
    return systemFailure(::GetLastError());
  }
  // Access 0 is enough to ask for the path, and a directory opens only with
  // FILE_FLAG_BACKUP_SEMANTICS.
  UniqueHandle folderHandle(
      ::CreateFileW(folder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folderHandle) {
    const DWORD code = ::GetLastError();
    return failure(refusalFor(code), "image directory: " + systemErrorText(code));
  }
  std::wstring root = finalPath(folderHandle.get());
  if (root.empty()) {
    return systemFailure(::GetLastError());
  }
  // The closing backslash keeps "C:\zel\tftp2\a" from matching the folder "C:\zel\tftp". A drive's
  // root already ends in one.
  if (root.back() != L'\\') {
    root += L'\\';
  }
  // The path must be longer than the root, which rules out the folder itself, and its first part
  // must equal the root in any letter case.
  const bool inside = real.size() > root.size() &&
                      equalIgnoringCase(std::wstring_view(real).substr(0, root.size()), root);
  if (!inside) {
    return failure(OpenRefusal::notAllowed, "the file lies outside the image directory");
  }
  return std::make_unique<Win32FolderFile>(std::move(file));
}

}  // namespace zel::platform
