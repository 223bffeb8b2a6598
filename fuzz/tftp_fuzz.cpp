// libFuzzer target: request parsing and option negotiation of the file server, and the parsing
// of what a client sends to a transfer. Checks the invariants the wire rules promise.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "fileserver/packet.h"

using namespace zel::fileserver;

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::span<const std::uint8_t> input(bytes, size);

  if (auto request = parseRequest(input)) {
    check(size >= 4 && size <= kMaxRequestSize);
    check(request->opcode == Opcode::rrq || request->opcode == Opcode::wrq);
    // The file's size, from a byte of the input; 0xff: the size cannot be learned.
    std::optional<std::int64_t> fileSize;
    if (size <= 4 || bytes[4] != 0xff) {
      fileSize = size > 4 ? static_cast<std::int64_t>(bytes[4]) << 33 : 0;
    }
    for (bool netascii : {false, true}) {
      auto result = negotiate(request->options, netascii, [&] { return fileSize; });
      check(result.blockSize >= kMinBlockSize && result.blockSize <= kMaxBlockSize);
      bool blockSizeAcknowledged = false;
      for (const auto& [name, value] : result.acknowledged) {
        check(name == "blksize" || name == "tsize");
        check(value != "0");
        // The block size acknowledged is the one the transfer uses.
        if (name == "blksize") {
          blockSizeAcknowledged = true;
          check(parseBlockSize(value) == result.blockSize);
        }
      }
      check(blockSizeAcknowledged || result.blockSize == kDefaultBlockSize);
      // An OACK reads back as the options it carries (their values have no zero bytes).
      auto oack = makeOack(result.acknowledged);
      auto back = parseClientPacket(oack);
      if (!result.acknowledged.empty()) {
        check(back && back->kind == ClientPacket::Kind::oack);
        check(back->options.size() == result.acknowledged.size());
        for (const auto& [name, value] : result.acknowledged) {
          check(back->options.at(name) == value);
        }
      }
      auto error = makeError(request->filename, result.blockSize);
      check(error.size() <= result.blockSize + 3);
    }
  }

  if (auto packet = parseClientPacket(input)) {
    check(size >= 4);
    if (packet->kind == ClientPacket::Kind::error) {
      check(size >= 5);
      check(packet->errorMessage.size() <= size - 4);
    }
  }
  return 0;
}
