// TFTP packets as the file server reads and writes them.
//
// A packet is a 16-bit big-endian opcode followed by its fields; texts end with a zero byte,
// block numbers and error codes are 16-bit big-endian. The functions here only take bytes apart
// and put them together: they own no socket and keep no state, so requests and replies can be
// checked byte for byte without a network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zel::fileserver {

enum class Opcode : std::uint16_t { rrq = 1, wrq = 2, data = 3, ack = 4, error = 5, oack = 6 };

inline constexpr std::size_t kDefaultBlockSize = 512;
inline constexpr std::size_t kMinBlockSize = 512;
inline constexpr std::size_t kMaxBlockSize = 65464;
// The largest request the listening port takes; longer datagrams are dropped.
inline constexpr std::size_t kMaxRequestSize = 516;
// Opcode and block number in front of a DATA packet's bytes.
inline constexpr std::size_t kDataHeaderSize = 4;

// Option name -> value; names as they came (matched in lower case only), the last repeat wins.
using Options = std::map<std::string, std::string>;

// A read or write request as it came to the listening port.
struct Request {
  Opcode opcode = Opcode::rrq;
  std::string filename;
  std::string mode;
  Options options;
  bool operator==(const Request&) const = default;
};

// The request in `datagram`, or nothing when it is to be dropped without an answer: not an RRQ or
// WRQ, fewer than 4 bytes, longer than kMaxRequestSize, or fewer than two fields after the opcode.
std::optional<Request> parseRequest(std::span<const std::uint8_t> datagram);

// What a client may send to a transfer's port, as far as a read transfer cares.
struct ClientPacket {
  enum class Kind { ack, error, oack, other };
  Kind kind = Kind::other;
  std::uint16_t block = 0;      // ack
  std::uint16_t errorCode = 0;  // error
  std::string errorMessage;     // error: the text up to its zero byte (or the packet's end)
  Options options;              // oack
};

// The packet in `datagram`, or nothing when it cannot be parsed: fewer than 4 bytes, an opcode
// outside 1 to 6, an ERROR of fewer than 5 bytes. DATA, RRQ and WRQ come back as Kind::other.
std::optional<ClientPacket> parseClientPacket(std::span<const std::uint8_t> datagram);

// The outcome of option negotiation for one read request.
struct Negotiation {
  std::size_t blockSize = kDefaultBlockSize;
  // The options to acknowledge, in the order they go into the OACK; empty: no OACK.
  std::vector<std::pair<std::string, std::string>> acknowledged;
};

// Negotiates the request's options. `fileSize` is asked only for a "tsize" of 0 outside netascii;
// it yields nothing when the size cannot be learned (the value then stays as it came).
Negotiation negotiate(const Options& options, bool netascii,
                      const std::function<std::optional<std::int64_t>()>& fileSize);

// The block size a "blksize" value asks for, when it is a decimal number within the limits.
std::optional<std::size_t> parseBlockSize(std::string_view value);

// The error codes our ERROR packets carry. A bootloader gives up for good on fileNotFound and
// accessViolation, and starts its download again on notDefined.
enum class ErrorCode : std::uint16_t { notDefined = 0, fileNotFound = 1, accessViolation = 2 };

// An ERROR packet of `code` with `text` cut to `blockSize` - 2 bytes.
std::vector<std::uint8_t> makeError(std::string_view text, std::size_t blockSize,
                                    ErrorCode code = ErrorCode::fileNotFound);

// An OACK packet carrying `acknowledged` in order.
std::vector<std::uint8_t> makeOack(
    const std::vector<std::pair<std::string, std::string>>& acknowledged);

// Writes opcode DATA and `block` into the first kDataHeaderSize bytes of `packet`.
void putDataHeader(std::span<std::uint8_t> packet, std::uint16_t block);

}  // namespace zel::fileserver
