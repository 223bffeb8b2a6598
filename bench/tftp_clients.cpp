// tftp_clients: N TFTP clients at once against one server on 127.0.0.1, each from its own
// loopback address (127.0.0.2, 127.0.0.3, ...), for the aggregate benchmark
// (tftp_aggregate.sh).
//
//   tftp_clients PORT NAME EXPECTED N BLKSIZE
//
// Each client asks for NAME with the block size BLKSIZE, acknowledges every block and compares
// what arrives byte for byte with the file EXPECTED. Prints one line: the clients, the bytes in
// all, the seconds from the first request to the last block, and the aggregate MB/s. Exits 1
// when a download failed or differed. POSIX only.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Downloads NAME from 127.0.0.1:port, from the address 127.0.0.(2 + index); true when every
// byte matched `expected`.
bool download(int index, std::uint16_t port, const std::string& name, const std::string& expected,
              int blockSize) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(0x7f000002u + static_cast<std::uint32_t>(index));
  timeval wait{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return false;
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(0x7f000001u);
  server.sin_port = htons(port);

  std::string request("\0\1", 2);
  request += name + '\0' + "octet" + '\0' + "blksize" + '\0' + std::to_string(blockSize) + '\0';
  ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&server),
           sizeof server);

  std::vector<char> buffer(70000);
  sockaddr_in peer{};
  std::size_t size = 512;
  std::size_t got = 0;
  std::uint16_t expectedBlock = 1;
  unsigned char ack[4] = {0, 4, 0, 0};
  int silences = 0;
  bool ok = false;
  for (;;) {
    socklen_t peerSize = sizeof peer;
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&peer), &peerSize);
    if (n < 0) {
      if (++silences > 5) {
        break;
      }
      ::sendto(fd, ack, sizeof ack, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
      continue;
    }
    silences = 0;
    if (n < 4) {
      continue;
    }
    const int opcode = static_cast<unsigned char>(buffer[1]);
    if (opcode == 6) {  // OACK
      size = static_cast<std::size_t>(blockSize);
      ack[2] = ack[3] = 0;
    } else if (opcode == 3) {
      const auto block = static_cast<std::uint16_t>((static_cast<unsigned char>(buffer[2]) << 8) |
                                                    static_cast<unsigned char>(buffer[3]));
      if (block != expectedBlock) {
        continue;  // a repeat
      }
      const auto data = static_cast<std::size_t>(n - 4);
      if (got + data > expected.size() ||
          std::memcmp(buffer.data() + 4, expected.data() + got, data) != 0) {
        break;
      }
      got += data;
      ++expectedBlock;
      ack[2] = buffer[2];
      ack[3] = buffer[3];
      if (data < size) {
        ::sendto(fd, ack, sizeof ack, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
        ok = got == expected.size();
        break;
      }
    } else {
      break;  // an ERROR
    }
    ::sendto(fd, ack, sizeof ack, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: tftp_clients PORT NAME EXPECTED N BLKSIZE\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const std::string name = argv[2];
  std::ifstream in(argv[3], std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(in)), {});
  const int clients = std::atoi(argv[4]);
  const int blockSize = std::atoi(argv[5]);
  if (clients < 1 || clients > 250 || expected.empty()) {
    std::fprintf(stderr, "tftp_clients: bad arguments\n");
    return 2;
  }
  std::atomic<int> good = 0;
  const auto began = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        if (download(i, port, name, expected, blockSize)) {
          ++good;
        }
      });
    }
    for (auto& t : threads) {
      t.join();
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const double bytes = static_cast<double>(expected.size()) * clients;
  std::printf("%d clients  %.0f bytes  %.3f s  %.1f MB/s\n", clients, bytes, seconds,
              bytes / seconds / 1e6);
  if (good != clients) {
    std::fprintf(stderr, "tftp_clients: %d of %d downloads failed\n", clients - good, clients);
    return 1;
  }
  return 0;
}
