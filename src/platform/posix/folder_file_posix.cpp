#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/folder_file.h"
#include "platform/posix/fd.h"

namespace zel::platform {
namespace {

class PosixFolderFile final : public FolderFile {
 public:
  explicit PosixFolderFile(UniqueFd fd) : fd_(std::move(fd)) {}

  std::expected<std::size_t, Error> read(std::span<char> buffer) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n >= 0) {
        return static_cast<std::size_t>(n);
      }
      if (errno != EINTR) {
        return std::unexpected(Error::plain(errnoText(errno)));
      }
    }
  }

  std::expected<std::int64_t, Error> size() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) {
      return std::unexpected(Error::plain(errnoText(errno)));
    }
    return static_cast<std::int64_t>(st.st_size);
  }

 private:
  UniqueFd fd_;
};

OpenRefusal refusalFor(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
      return OpenRefusal::notFound;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EAGAIN:
    case EINTR:
      return OpenRefusal::notAvailable;
    default:
      return OpenRefusal::notAllowed;
  }
}

// The real path of `path`, every link resolved; empty with errno set when there is none.
std::string realPath(const char* path) {
  char* resolved = ::realpath(path, nullptr);
  if (resolved == nullptr) {
    return {};
  }
  std::string text(resolved);
  std::free(resolved);
  return text;
}

}  // namespace

std::expected<std::unique_ptr<FolderFile>, OpenFailure> openInFolder(
    const std::filesystem::path& folder, const std::filesystem::path& path) {
  const std::string shown = path.string();
  auto failure = [&](OpenRefusal refusal, const std::string& why) {
    return std::unexpected(OpenFailure{refusal, Error::plain("open " + shown + ": " + why)});
  };
  auto systemFailure = [&](int err) { return failure(refusalFor(err), errnoText(err)); };

  UniqueFd fd(::open(shown.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    return systemFailure(errno);
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) {
    return systemFailure(errno);
  }
  if (S_ISDIR(opened.st_mode)) {
    return failure(OpenRefusal::notAllowed, "is a directory");
  }
  if (!S_ISREG(opened.st_mode)) {
    return failure(OpenRefusal::notAllowed, "not a regular file");
  }
  // Reads of a regular file do not wait on a peer; clear the flag all the same, so that a read
  // is a plain read.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return systemFailure(errno);
  }

  // The opened file's real path: the path resolved now, and checked to name the very file that
  // is open (same device and inode), so that a link changed after the open cannot pass.
  const std::string real = realPath(shown.c_str());
  if (real.empty()) {
    return systemFailure(errno);
  }
  struct stat atReal {};
  if (::stat(real.c_str(), &atReal) != 0 || atReal.st_dev != opened.st_dev ||
      atReal.st_ino != opened.st_ino) {
    return failure(OpenRefusal::notAllowed, "the file changed while it was opened");
  }
  const std::string root = realPath(folder.string().c_str());
  if (root.empty()) {
    return failure(refusalFor(errno), "image directory: " + errnoText(errno));
  }
  const bool inside =
      root == "/" ? real.size() > 1
                  : real.size() > root.size() && real.starts_with(root) && real[root.size()] == '/';
  if (!inside) {
    return failure(OpenRefusal::notAllowed, "the file lies outside the image directory");
  }
  return std::make_unique<PosixFolderFile>(std::move(fd));
}

}  // namespace zel::platform
