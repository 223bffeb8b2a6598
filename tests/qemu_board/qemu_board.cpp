#include "qemu_board/qemu_board.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "base/crc32.h"
#include "support/in_path.h"

extern char** environ;

namespace zel::qemu_board {
namespace {

using test::inPath;
using test::systemError;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kUbootImage = "/usr/lib/u-boot/qemu_arm/u-boot.bin";
// This U-Boot's environment: its size, where it lies in the flash file.
constexpr std::size_t kEnvironmentSize = 0x40000;
constexpr std::uint32_t kKernelAddress = 0x04800000;
constexpr std::uint32_t kInitramfsAddress = 0x05000000;
constexpr std::size_t kFlashFileSize = 64u << 20;

std::optional<Bytes> readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return std::nullopt;
  }
  return bytes;
}

Result writeAll(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return out ? Result{} : fail("cannot write " + path.string());
}

Result writeAll(const fs::path& path, const Bytes& bytes) {
  return writeAll(path,
                  std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Starts `args` with standard input from /dev/null and its standard output and error to `log`.
std::expected<pid_t, Error> spawnLogged(const std::vector<std::string>& args, const fs::path& log) {
  std::vector<char*> argv;
  for (const std::string& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    errno = spawned;
    return std::unexpected(systemError("starting " + args[0]));
  }
  return pid;
}

// Runs `args` to its end, its standard output and error to `log`; fails unless it exits 0.
Result runProgram(const std::vector<std::string>& args, const fs::path& log) {
  const auto pid = spawnLogged(args, log);
  if (!pid) {
    return std::unexpected(pid.error());
  }
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const auto said = readAll(log).value_or(Bytes{});
    return fail(fmt::format("{} failed: {}", args[0], std::string(said.begin(), said.end())));
  }
  return {};
}

// The package's U-Boot with its prompt "kestrel> ". The build prints its prompt "=> " from the
// tail of crc32's " ==> " format (the linker merged the two strings), through two aligned
// little-endian words that hold that tail's address; the image's text base is 0, so an address
// is a file offset. Both are pointed at "kestrel> " written over a text nothing here prints, and
// crc32 keeps its "==> ".
std::expected<Bytes, std::string> patchedUboot(Bytes image) {
  const auto find = [&](std::string_view text) {
    auto at = std::search(image.begin(), image.end(), text.begin(), text.end());
    return at == image.end() ? std::string::npos : static_cast<std::size_t>(at - image.begin());
  };
  const std::size_t format = find(std::string_view(" ==> \0", 6));
  const std::size_t spare = find("## Transferring control to RTEMS (at address %08lx) ...");
  if (format == std::string::npos || spare == std::string::npos) {
    return std::unexpected(std::string(kUbootImage) + " is not the build this test knows");
  }
  const auto word = [](std::size_t v) {
    return std::array<std::uint8_t, 4>{
        static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
        static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  };
  const auto tail = word(format + 2);
  const auto prompt = word(spare);
  int pointers = 0;
  for (std::size_t i = 0; i + 4 <= image.size(); i += 4) {
    if (std::equal(tail.begin(), tail.end(), image.begin() + static_cast<std::ptrdiff_t>(i))) {
      std::copy(prompt.begin(), prompt.end(), image.begin() + static_cast<std::ptrdiff_t>(i));
      ++pointers;
    }
  }
  if (pointers != 2) {
    return std::unexpected(
        fmt::format("{}: {} pointers to its prompt, not 2", kUbootImage, pointers));
  }
  const std::string_view text("kestrel> \0", 10);
  std::copy(text.begin(), text.end(), image.begin() + static_cast<std::ptrdiff_t>(spare));
  return image;
}

// A newc cpio archive, written without touching the file system, so that its device nodes need
// no privilege.
class Cpio {
 public:
  void directory(const std::string& name) { add(name, 040755, {}); }
  void file(const std::string& name, const Bytes& data, unsigned mode = 0100644) {
    add(name, mode, data);
  }
  void symlink(const std::string& name, const std::string& target) {
    add(name, 0120777, Bytes(target.begin(), target.end()));
  }
  void characterDevice(const std::string& name, unsigned major, unsigned minor) {
    add(name, 020600, {}, major, minor);
  }
  Bytes finish() {
    add("TRAILER!!!", 0, {});
    out_.resize((out_.size() + 511) / 512 * 512, 0);
    return std::move(out_);
  }

 private:
  void add(const std::string& name, unsigned mode, const Bytes& data, unsigned major = 0,
           unsigned minor = 0) {
    const std::string header = fmt::format(
        "070701{:08X}{:08X}{:08X}{:08X}{:08X}{:08X}{:08X}{:08X}{:08X}{:08X}{:08X}{:08X}{:08X}",
        ++inode_, mode, 0, 0, 1, 0, data.size(), 0, 0, major, minor, name.size() + 1, 0);
    out_.insert(out_.end(), header.begin(), header.end());
    out_.insert(out_.end(), name.begin(), name.end());
    out_.push_back(0);
    pad();
    out_.insert(out_.end(), data.begin(), data.end());
    pad();
  }
  void pad() { out_.resize((out_.size() + 3) / 4 * 4, 0); }

  Bytes out_;
  unsigned inode_ = 100;
};

std::expected<Bytes, std::string> gzipped(const Bytes& data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected("deflateInit2 failed");
  }
  Bytes out(deflateBound(&z, data.size()));
  z.next_in = const_cast<Bytes::value_type*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int done = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (done != Z_STREAM_END) {
    return std::unexpected("deflate failed");
  }
  return out;
}

// Busybox as init, its shell on the console after busybox's "Please press Enter", and a prompt
// that holds "root@".
std::expected<Bytes, std::string> initramfs(const Bytes& busybox) {
  Cpio cpio;
  for (const char* dir : {"bin", "sbin", "etc", "dev", "proc"}) {
    cpio.directory(dir);
  }
  cpio.file("bin/busybox", busybox, 0100755);
  for (const char* link : {"bin/sh", "sbin/init", "sbin/reboot"}) {
    cpio.symlink(link, "/bin/busybox");
  }
  cpio.characterDevice("dev/console", 5, 1);
  const std::string inittab = "::askfirst:-/bin/sh\n";
  const std::string profile = "export PS1='root@zel:~# '\n";
  cpio.file("etc/inittab", Bytes(inittab.begin(), inittab.end()));
  cpio.file("etc/profile", Bytes(profile.begin(), profile.end()));
  return gzipped(cpio.finish());
}

std::expected<Parts, std::string> makeParts() {
  Parts parts;
  if (auto qemu = inPath("qemu-system-arm")) {
    parts.qemu = *qemu;
  } else {
    return std::unexpected("qemu-system-arm is not installed (Debian package qemu-system-arm)");
  }
  if (auto mkimage = inPath("mkimage")) {
    parts.mkimage = *mkimage;
  } else {
    return std::unexpected("mkimage is not installed (Debian package u-boot-tools)");
  }
  auto image = readAll(kUbootImage);
  if (!image) {
    return std::unexpected(std::string(kUbootImage) +
                           " is not installed (Debian package u-boot-qemu)");
  }
  const fs::path root = ZEL_QEMU_BOARD_DIR;
  std::error_code ec;
  fs::create_directories(root, ec);
  auto patched = patchedUboot(std::move(*image));
  if (!patched) {
    return std::unexpected(patched.error());
  }
  // Written beside and renamed into place: the cases of several processes may run at once, each
  // with the same bytes.
  parts.uboot = root / "u-boot-kestrel.bin";
  const fs::path mine = root / fmt::format("u-boot-kestrel.bin.{}", ::getpid());
  if (Result written = writeAll(mine, *patched); !written) {
    return std::unexpected(written.error().text());
  }
  fs::rename(mine, parts.uboot, ec);
  if (ec) {
    return std::unexpected("cannot rename " + mine.string() + ": " + ec.message());
  }
  if (const auto& fetched = fetchLinux(); !fetched) {
    return std::unexpected(fetched.error());
  }
  const fs::path linux = root / "linux";
  auto kernel = readAll(linux / "vmlinuz");
  auto busybox = readAll(linux / "busybox");
  if (!kernel || !busybox || kernel->empty() || busybox->empty()) {
    return std::unexpected("fetch-linux left no vmlinuz or busybox in " + linux.string());
  }
  auto ramdisk = initramfs(*busybox);
  if (!ramdisk) {
    return std::unexpected(ramdisk.error());
  }
  parts.kernel = std::move(*kernel);
  parts.initramfs = std::move(*ramdisk);
  return parts;
}

// U-Boot's environment as it reads it from the flash: a little-endian CRC-32 of what follows,
// then key=value texts each ended by a zero byte, one more zero byte, zeros to its size.
Bytes environment(const std::vector<std::string>& settings) {
  Bytes body;
  for (const std::string& s : settings) {
    body.insert(body.end(), s.begin(), s.end());
    body.push_back(0);
  }
  body.push_back(0);
  body.resize(kEnvironmentSize - 4, 0);
  const std::uint32_t crc = crc32(body);
  Bytes env = {static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8),
               static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 24)};
  env.insert(env.end(), body.begin(), body.end());
  return env;
}

void place(Bytes& flash, std::uint32_t address, const Bytes& bytes) {
  std::copy(bytes.begin(), bytes.end(),
            flash.begin() + static_cast<std::ptrdiff_t>(address - kFlashFileBase));
}

}  // namespace

std::string versionLine(int version) {
  return fmt::format("zel-qemu system image {}", version);
}

const std::expected<void, std::string>& fetchLinux() {
  static const std::expected<void, std::string> fetched = []() -> std::expected<void, std::string> {
    // Nothing to fetch for a machine that cannot boot.
    if (!inPath("qemu-system-arm") || ::access(kUbootImage, R_OK) != 0) {
      return {};
    }
    const fs::path root = ZEL_QEMU_BOARD_DIR;
    std::error_code ec;
    fs::create_directories(root, ec);
    const fs::path log = root / fmt::format("fetch-linux.{}.log", ::getpid());
    Result done = runProgram({ZEL_FETCH_LINUX, (root / "linux").string()}, log);
    fs::remove(log, ec);
    if (!done) {
      return std::unexpected("the armhf kernel and busybox could not be had: " +
                             done.error().text());
    }
    return {};
  }();
  return fetched;
}

const std::expected<Parts, std::string>& prepare() {
  static const std::expected<Parts, std::string> parts = makeParts();
  return parts;
}

fs::path runsFolder() {
  return fs::path(ZEL_QEMU_BOARD_DIR) / "runs";
}

std::expected<Bytes, Error> systemImage(const Parts& parts, int version, const fs::path& folder) {
  // The kernel and the initramfs are copied from the flash into RAM, and booted with the device
  // tree that QEMU gave U-Boot. This environment lacks the default one's fdt_high and
  // initrd_high: without them U-Boot moves both beyond the kernel's reach.
  const std::string script = fmt::format(
      "echo {}\n"
      "cp.b {:#010x} 0x40400000 {:#x}\n"
      "cp.b {:#010x} 0x44000000 {:#x}\n"
      "setenv fdt_high 0xffffffff\n"
      "setenv initrd_high 0xffffffff\n"
      "setenv bootargs console=ttyAMA0 rdinit=/sbin/init quiet\n"
      "bootz 0x40400000 0x44000000:{:#x} ${{fdtcontroladdr}}\n",
      versionLine(version), kKernelAddress, parts.kernel.size(), kInitramfsAddress,
      parts.initramfs.size(), parts.initramfs.size());
  const fs::path text = folder / fmt::format("system-{}.txt", version);
  const fs::path image = folder / fmt::format("system-{}.img", version);
  if (Result written = writeAll(text, script); !written) {
    return std::unexpected(written.error());
  }
  if (Result made =
          runProgram({parts.mkimage.string(), "-A", "arm", "-O", "linux", "-T", "script", "-C",
                      "none", "-n", versionLine(version), "-d", text.string(), image.string()},
                     folder / "mkimage.log");
      !made) {
    return std::unexpected(made.error());
  }
  auto bytes = readAll(image);
  if (!bytes || bytes->size() > 4096) {
    return std::unexpected(Error::plain("no system image of at most 4 KiB in " + image.string()));
  }
  return *bytes;
}

std::expected<std::unique_ptr<QemuBoard>, Error> QemuBoard::start(const Parts& parts,
                                                                  const fs::path& work,
                                                                  const Bytes& bootloader,
                                                                  const Bytes& system,
                                                                  const Network& network) {
  std::unique_ptr<QemuBoard> board(new QemuBoard);
  board->work_ = work;
  board->flash_ = work / "flash.bin";
  board->consoleLog_ = work / "console.log";
  Bytes flash(kFlashFileSize, 0xff);
  place(flash, kFlashFileBase,
        environment({"board=Zel", "bootdelay=3", "bootcmd=source 0x04160000", "gatewayip=10.0.2.2",
                     "netmask=255.255.255.0"}));
  place(flash, kQemuFlash.bootloader.address, bootloader);
  place(flash, kQemuFlash.systemImage, system);
  place(flash, kKernelAddress, parts.kernel);
  place(flash, kInitramfsAddress, parts.initramfs);
  if (Result written = writeAll(board->flash_, flash); !written) {
    return std::unexpected(written.error());
  }

  // No monitor: Linux answers the reset request (reboot -f), and a socket's path in the work
  // folder could run over the length a socket's name may have.
  std::string netdev = "user,id=net0";
  if (network.restrict) {
    netdev += ",restrict=on";
  }
  if (network.gatewayTftp) {
    netdev += ",tftp=" + network.gatewayTftp->string();
  }
  const fs::path qemuLog = work / "qemu.log";
  const std::vector<std::string> args = {
      parts.qemu.string(),
      "-M",
      "virt",
      "-m",
      "2048",
      "-nodefaults",
      "-display",
      "none",
      "-vga",
      "none",
      "-bios",
      parts.uboot.string(),
      "-drive",
      "if=pflash,unit=1,format=raw,file=" + board->flash_.string(),
      "-chardev",
      "pty,id=con0,logfile=" + board->consoleLog_.string(),
      "-serial",
      "chardev:con0",
      "-netdev",
      netdev,
      "-device",
      "virtio-net-pci,netdev=net0,romfile="};
  const auto pid = spawnLogged(args, qemuLog);
  if (!pid) {
    return std::unexpected(pid.error());
  }
  board->pid_ = *pid;

  // QEMU names the pseudo-terminal on its standard error as it makes it.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  const std::string said = "char device redirected to ";
  while (board->pty_.empty()) {
    const auto log = readAll(qemuLog).value_or(Bytes{});
    const std::string text(log.begin(), log.end());
    if (auto at = text.find(said); at != std::string::npos) {
      const auto end = text.find(' ', at + said.size());
      if (end != std::string::npos) {
        board->pty_ = text.substr(at + said.size(), end - at - said.size());
        break;
      }
    }
    siginfo_t info{};
    const bool ended =
        ::waitid(P_PID, static_cast<id_t>(board->pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0;
    if (ended || std::chrono::steady_clock::now() > deadline) {
      return std::unexpected(Error::plain("QEMU named no console: " + text));
    }
    std::this_thread::sleep_for(20ms);
  }
  return board;
}

QemuBoard::~QemuBoard() {
  stop();
}

void QemuBoard::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

std::string QemuBoard::console() const {
  const auto bytes = readAll(consoleLog_).value_or(Bytes{});
  return {bytes.begin(), bytes.end()};
}

std::expected<std::size_t, Error> QemuBoard::waitFor(std::string_view text, std::size_t from,
                                                     std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string now = console();
    if (auto at = now.find(text, std::min(from, now.size())); at != std::string::npos) {
      return at + text.size();
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected(
          Error::plain(fmt::format("the console did not print \"{}\" within {} ms (console: {})",
                                   text, limit.count(), consoleLog_.string())));
    }
    std::this_thread::sleep_for(50ms);
  }
}

std::expected<std::size_t, Error> QemuBoard::type(std::string_view keys, std::string_view answer,
                                                  std::chrono::milliseconds limit) const {
  const std::size_t from = console().size();
  const int fd = ::open(pty_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(systemError("open " + pty_));
  }
  std::expected<std::size_t, Error> answered = std::unexpected(Error::plain("nothing typed"));
  if (::write(fd, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size())) {
    answered = waitFor(answer, from, limit);
  } else {
    answered = std::unexpected(systemError("write " + pty_));
  }
  ::close(fd);
  return answered;
}

Bytes QemuBoard::stopAndRead(std::uint32_t address, std::size_t length) {
  stop();
  const Bytes flash = readAll(flash_).value_or(Bytes{});
  const std::size_t offset = address - kFlashFileBase;
  if (flash.size() < offset + length) {
    return {};
  }
  return {flash.begin() + static_cast<std::ptrdiff_t>(offset),
          flash.begin() + static_cast<std::ptrdiff_t>(offset + length)};
}

}  // namespace zel::qemu_board
