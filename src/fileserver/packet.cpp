#include "fileserver/packet.h"

#include <charconv>

namespace zel::fileserver {
namespace {

std::uint16_t get16(std::span<const std::uint8_t> bytes, std::size_t at) {
  // Reads two bytes without a bounds check, so callers test the length first. Bytes 1 and 2 give 1
  // * 256 + 2 = 258.
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

void put16(std::vector<std::uint8_t>& packet, std::uint16_t value) {
  packet.push_back(static_cast<std::uint8_t>(value >> 8));
  packet.push_back(static_cast<std::uint8_t>(value & 0xff));
}

void putText(std::vector<std::uint8_t>& packet, std::string_view text) {
  packet.insert(packet.end(), text.begin(), text.end());
  packet.push_back(0);
}

// The bytes split at every zero byte; the piece after a final zero byte (empty) is a field too.
std::vector<std::string> splitFields(std::span<const std::uint8_t> bytes) {
  // Starts with one empty field, so the result is never empty. "a", zero, "b", zero gives "a", "b"
  // and ""; without the final zero it gives "a" and "b".
  std::vector<std::string> fields(1);
  for (std::uint8_t b : bytes) {
    if (b == 0) {
      fields.emplace_back();
    } else {
      fields.back().push_back(static_cast<char>(b));
    }
  }
  return fields;
}

// Fields from `first` on as name/value pairs; a last field without a partner is ignored.
Options optionPairs(const std::vector<std::string>& fields, std::size_t first) {
  Options options;
  // Needing i + 1 in range also drops the empty field after the final zero. With file, mode,
  // "blksize", "1024" and "", starting at 2, the pair at 2 and 3 is taken and index 4 has no
  // partner.
  for (std::size_t i = first; i + 1 < fields.size(); i += 2) {
    options[fields[i]] = fields[i + 1];
  }
  return options;
}

// A decimal number of digits only (no sign, no blanks), when it fits in 64 bits.
std::optional<std::uint64_t> parseDecimal(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  std::uint64_t value = 0;
  // Only digits are left here, so what can still fail is the range: 18446744073709551616 is one
  // too large and yields nothing.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<Request> parseRequest(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < 4 || datagram.size() > kMaxRequestSize) {
    return std::nullopt;
  }
  auto opcode = get16(datagram, 0);
  if (opcode != static_cast<std::uint16_t>(Opcode::rrq) &&
      opcode != static_cast<std::uint16_t>(Opcode::wrq)) {
    return std::nullopt;
  }
  auto fields = splitFields(datagram.subspan(2));
  // One zero byte after the opcode is enough for two fields, so a mode that lacks its final zero
  // is still accepted.
  if (fields.size() < 2) {
    return std::nullopt;
  }
  Request request;
  request.opcode = static_cast<Opcode>(opcode);
  request.filename = fields[0];
  request.mode = fields[1];
  request.options = optionPairs(fields, 2);
  return request;
}

std::optional<ClientPacket> parseClientPacket(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < 4) {
    return std::nullopt;
  }
  auto opcode = get16(datagram, 0);
  if (opcode < 1 || opcode > 6) {
    return std::nullopt;
  }
  ClientPacket packet;
  switch (static_cast<Opcode>(opcode)) {
    case Opcode::ack:
      packet.kind = ClientPacket::Kind::ack;
      packet.block = get16(datagram, 2);
      break;
    case Opcode::error: {
      // The general minimum of 4 bytes covers the opcode and the error code; an ERROR needs at
      // least one byte of text or its terminator as well.
      if (datagram.size() < 5) {
        return std::nullopt;
      }
      packet.kind = ClientPacket::Kind::error;
      packet.errorCode = get16(datagram, 2);
      for (auto b : datagram.subspan(4)) {
        if (b == 0) {
          break;
        }
        packet.errorMessage.push_back(static_cast<char>(b));
      }
      break;
    }
    case Opcode::oack:
      packet.kind = ClientPacket::Kind::oack;
      // An OACK has no file name or mode in front, so its pairs start at field 0.
      packet.options = optionPairs(splitFields(datagram.subspan(2)), 0);
      break;
    default:
      packet.kind = ClientPacket::Kind::other;
      break;
  }
  return packet;
}

std::optional<std::size_t> parseBlockSize(std::string_view value) {
  auto n = parseDecimal(value);
  if (!n || *n < kMinBlockSize || *n > kMaxBlockSize) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(*n);
}

Negotiation negotiate(const Options& options, bool netascii,
                      const std::function<std::optional<std::int64_t>()>& fileSize) {
  Negotiation result;
  if (auto it = options.find("blksize"); it != options.end()) {
    if (auto size = parseBlockSize(it->second)) {
      result.blockSize = *size;
      // Acknowledges the client's own text rather than the parsed number. A value out of range,
      // such as "100", is left out of the OACK and the default block size stays.
      result.acknowledged.emplace_back("blksize", it->second);
    }
  }
  if (auto it = options.find("tsize"); it != options.end()) {
    std::string value = it->second;
    // The converted length of a netascii file is not known in advance: its "0" stays.
    if (auto n = parseDecimal(value); n && *n == 0 && !netascii) {
      if (auto size = fileSize()) {
        value = std::to_string(*size);
      }
    }
    // Exactly "0" is not acknowledged, so an empty file's size is not either.
    if (value != "0") {
      result.acknowledged.emplace_back("tsize", std::move(value));
    }
  }
  return result;
}

std::vector<std::uint8_t> makeError(std::string_view text, std::size_t blockSize, ErrorCode code) {
  std::vector<std::uint8_t> packet;
  put16(packet, static_cast<std::uint16_t>(Opcode::error));
  put16(packet, static_cast<std::uint16_t>(code));
  putText(packet, text.substr(0, blockSize - 2));
  return packet;
}

std::vector<std::uint8_t> makeOack(
    const std::vector<std::pair<std::string, std::string>>& acknowledged) {
  std::vector<std::uint8_t> packet;
  put16(packet, static_cast<std::uint16_t>(Opcode::oack));
  for (const auto& [name, value] : acknowledged) {
    putText(packet, name);
    putText(packet, value);
  }
  return packet;
}

void putDataHeader(std::span<std::uint8_t> packet, std::uint16_t block) {
  // Overwrites the front of the caller's buffer in place, which must hold at least 4 bytes; the
  // file data behind it stays untouched.
  packet[0] = 0;
  packet[1] = static_cast<std::uint8_t>(Opcode::data);
  packet[2] = static_cast<std::uint8_t>(block >> 8);
  packet[3] = static_cast<std::uint8_t>(block & 0xff);
}

}  // namespace zel::fileserver
