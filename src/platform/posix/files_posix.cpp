/*
 * Finds the user's data folder, writes files by whole replacement or as new files only, and
 * describes the running system in a line of text. Replacement goes through a second file beside
 * the target, so that a reader opening the target finds the old content or the new, not a part.
 * The functions share no state; the writer made for a new file owns its descriptor and closes it
 * when destroyed.
 */
#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/posix/fd.h"

namespace zel::platform {

std::filesystem::path userDataDir() {
#ifdef __APPLE__
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home) / "Library" / "Application Support";
  }
#else
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
    return data;  // the XDG rule: a relative value is to be ignored
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home) / ".local" / "share";
  }
#endif
  // No usable variable: the empty path tells the caller that there is no folder.
  return {};
}

Result writeFileDurably(const std::filesystem::path& path, std::string_view text) {
  // In the target's own folder, since rename() cannot cross file systems; "note" is written as
  // "note.new" first.
  const std::filesystem::path temporary = path.string() + ".new";
  const std::string shown = path.string();
  UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file) {
    return std::unexpected(errnoError("Write " + shown, errno));
  }
  // One write() may take only part: of 10 bytes with 4 taken, the next call starts at offset 4
  // with 6 left.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::unexpected(errnoError("Write " + shown, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // Synced before the rename: otherwise a power cut could leave the new name on content that never
  // reached the disk.
  if (::fsync(file.get()) != 0) {
    return std::unexpected(errnoError("Write " + shown, errno));
  }
  file.reset();
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return std::unexpected(errnoError("Write " + shown, errno));
  }
  // The rename is on the disk once the folder's entry is.
  if (UniqueFd folder(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      folder) {
    (void)::fsync(folder.get());
  }
  return {};
}

namespace {

class PosixNewFile final : public Writer {
 public:
  PosixNewFile(UniqueFd fd, std::string shown) : fd_(std::move(fd)), shown_(std::move(shown)) {}

  Result write(std::string_view bytes) override {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        return std::unexpected(errnoError("Write " + shown_, errno));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  UniqueFd fd_;
  std::string shown_;
};

}  // namespace

std::expected<std::unique_ptr<Writer>, Error> createNewFile(const std::filesystem::path& path) {
  // O_EXCL makes an existing name fail with EEXIST, even a symbolic link, so nothing is
  // overwritten.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file) {
    return std::unexpected(errnoError("Create " + path.string(), errno));
  }
  return std::make_unique<PosixNewFile>(std::move(file), path.string());
}

std::string systemDescription() {
  struct utsname name {};
  if (::uname(&name) != 0) {
    return "unknown POSIX system";
  }
  return std::string(name.sysname) + " " + name.release + " " + name.machine;
}

}  // namespace zel::platform
