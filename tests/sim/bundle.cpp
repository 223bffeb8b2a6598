/*
 * Builds a temporary directory holding the files an update needs, and removes it again. The
 * constructor first generates the images in memory, then writes the same bytes under tftp, and
 * links avrdude and copies its configuration under avr. An empty path means that no directory
 * could be made, and the destructor then removes nothing.
 */
#include "sim/bundle.h"

#include <fstream>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim/images.h"

namespace zel::sim {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSketchSize = 6 * 1024;
constexpr std::uint32_t kSketchSeed = 21;

void writeFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

Bundle::Bundle()
    : bootloader_(makeBootloaderImage(0x2d000, 1)),
      system_(makeSystemImage(434180, 2)),
      sketch_(patternBytes(kSketchSize, kSketchSeed)) {
  std::string pattern = (fs::temp_directory_path() / "zelflash-sim-XXXXXX").string();
  // mkdtemp replaces the X's in the string's own buffer, so path_ is set only afterwards.
  if (!::mkdtemp(pattern.data())) {
    return;
  }
  path_ = pattern;
  fs::create_directories(path_ / "tftp");
  fs::create_directories(path_ / "avr" / "bin");
  fs::create_directories(path_ / "avr" / "etc");
  writeFile(path_ / "tftp" / kBootloaderName, bootloader_);
  writeFile(path_ / "tftp" / kSystemName, system_);
  std::error_code ignored;
  fs::create_symlink("/usr/bin/avrdude", path_ / "avr" / "bin" / "avrdude", ignored);
  fs::copy_file("/etc/avrdude.conf", path_ / "avr" / "etc" / "avrdude.conf", ignored);
  // Same size and seed as sketch_, so the two describe the same sketch.
  std::ofstream(path_ / "avr" / "ZelSerialTerminal.kst.hex")
      << makeIntelHex(kSketchSize, kSketchSeed);
}

Bundle::~Bundle() {
  std::error_code ignored;
  if (!path_.empty()) {
    fs::remove_all(path_, ignored);
  }
}

// Binding to port 0 lets the system choose. The socket is closed so that the caller can bind the
// port; 0 means failure.
std::uint16_t freeLoopbackUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) {
    ::close(fd);
  }
  return port;
}

}  // namespace zel::sim
