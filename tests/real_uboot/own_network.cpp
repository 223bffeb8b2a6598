/*
 * Moves the calling process into a fresh network namespace, brings its loopback up and puts the
 * given IPv4 addresses on it. The first step that fails ends the work, and its reason is both
 * returned and kept in one function-local static, which tests read later through
 * ownNetworkFailure. Entry must come first and while the process has a single thread, since
 * unshare refuses a new user namespace to a multithreaded one.
 */
#include "real_uboot/own_network.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zel::real_uboot {
namespace {

std::optional<std::string>& failure() {
  static std::optional<std::string> reason;
  return reason;
}

// Reads errno, so it must be called right after the failed system call.
std::string systemText(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

bool writeFile(const char* path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  // Flushes so that a write the kernel rejects shows in the stream's state before it is returned.
  file.flush();
  return static_cast<bool>(file);
}

// A socket for the interface requests, closed when it goes.
class RequestSocket {
 public:
  RequestSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~RequestSocket() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  RequestSocket(const RequestSocket&) = delete;
  RequestSocket& operator=(const RequestSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

ifreq request(const std::string& name) {
  // Zeroed, and at most IFNAMSIZ - 1 characters are copied, so the name stays terminated; a longer
  // one is cut.
  ifreq r{};
  std::strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
  return r;
}

void setAddress(ifreq& r, in_addr_t address) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = address;
  std::memcpy(&r.ifr_addr, &in, sizeof in);
}

}  // namespace

std::optional<std::string> enterOwnNetwork(const std::vector<std::string>& addresses) {
  auto& reason = failure();
  // Read before unshare: in a new user namespace without a mapping, both calls would give the
  // overflow id instead.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
    // Map our own user and group to root inside, so that we may configure the namespace's
    // interfaces and files we make still belong to us outside.
    if (!writeFile("/proc/self/setgroups", "deny") ||
        !writeFile("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
        !writeFile("/proc/self/gid_map", fmt::format("0 {} 1", gid))) {
      return reason = "cannot map the user into the new user namespace";
    }
  } else if (::unshare(CLONE_NEWNET) != 0) {
    return reason = systemText("unshare of a network namespace not permitted");
  }

  RequestSocket sock;
  if (sock.fd() < 0) {
    return reason = systemText("socket");
  }
  ifreq lo = request("lo");
  if (::ioctl(sock.fd(), SIOCGIFFLAGS, &lo) != 0) {
    return reason = systemText("SIOCGIFFLAGS lo");
  }
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP | IFF_RUNNING);
  if (::ioctl(sock.fd(), SIOCSIFFLAGS, &lo) != 0) {
    return reason = systemText("bringing lo up");
  }
  int label = 0;
  for (const std::string& text : addresses) {
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) {
      return reason = "not an IPv4 address: " + text;
    }
    ifreq alias = request(fmt::format("lo:{}", ++label));
    setAddress(alias, address.s_addr);
    if (::ioctl(sock.fd(), SIOCSIFADDR, &alias) != 0) {
      return reason = systemText("adding " + text + " to lo");
    }
    setAddress(alias, INADDR_BROADCAST);
    if (::ioctl(sock.fd(), SIOCSIFNETMASK, &alias) != 0) {
      return reason = systemText("netmask of " + text);
    }
  }
  return reason = std::nullopt;
}

// Also empty before enterOwnNetwork has run.
const std::optional<std::string>& ownNetworkFailure() {
  return failure();
}

}  // namespace zel::real_uboot
