#include "flashing/diagnosis.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <glog/logging.h>

#include "base/terminal_text.h"
#include "fileserver/file_server.h"

namespace zel::flashing {
namespace {

using fileserver::TransferEnd;
using fileserver::TransferRecord;

constexpr std::string_view kNetsh =
    "netsh advfirewall firewall add rule name=\"zelflash TFTP\" dir=in action=allow "
    "protocol=UDP localport=69";

// An address as the user wrote it: an IPv4 client of the dual-stack port comes as
// "::ffff:10.0.0.5".
std::string ipv4Form(const std::string& address) {
  constexpr std::string_view kMapped = "::ffff:";
  if (address.starts_with(kMapped) && address.find('.') != std::string::npos) {
    return address.substr(kMapped.size());
  }
  return address;
}

// "57252 of 196608 bytes"; without the size when the server did not know it.
std::string progress(const TransferRecord& r) {
  if (r.size < 0) {
    return fmt::format("{} bytes", r.acknowledged);
  }
  return fmt::format("{} of {} bytes", r.acknowledged, r.size);
}

std::string times(int n) {
  return n == 1 ? std::string("once") : fmt::format("{} times", n);
}

std::vector<std::string> noRequest(const FailedStep& f, bool windows) {
  std::vector<std::string> lines = {
      fmt::format("hint: the board was to download {} from {}, but the file server on this "
                  "computer heard no request at all.",
                  f.image.name, f.serverIp)};
  const std::string unreachable =
      fmt::format("hint: the board at {} cannot reach this computer at {}: check the cable, and ",
                  f.boardIp, f.serverIp);
  if (windows) {
    lines.push_back(unreachable + "let UDP port 69 through the firewall; as administrator: " +
                    std::string(kNetsh));
  } else {
    lines.push_back(unreachable + "that no firewall here drops UDP port 69.");
  }
  return lines;
}

// The line for requests that came, none of them from the board for the image.
std::string otherRequests(const FailedStep& f, const std::vector<const TransferRecord*>& heard) {
  const TransferRecord& first = *heard.front();
  // The name is the client's text: no byte of it may drive the user's terminal.
  const std::string what =
      fmt::format("for {} from {}", shownOnTerminal(first.filename), ipv4Form(first.clientAddress));
  return fmt::format(
      "hint: the file server heard no request for {} from the board at {}; it heard {}.",
      f.image.name, f.boardIp,
      heard.size() == 1 ? "one " + what : fmt::format("{}, the first {}", heard.size(), what));
}

// The line for the board's own transfer of the image; empty when there is nothing to say.
std::string transfer(const FailedStep& f, const TransferRecord& r) {
  const bool whole = r.size >= 0 && r.acknowledged >= r.size;
  const std::string why = shownOnTerminal(r.why);
  switch (r.end) {
    case TransferEnd::done:
      break;
    case TransferEnd::running:
    case TransferEnd::timedOut:
      if (whole) {
        break;
      }
      if (r.timeouts == 0) {
        return fmt::format(
            "hint: the download of {} stopped at {}: the board stopped acknowledging.",
            f.image.name, progress(r));
      }
      return fmt::format(
          "hint: the download of {} stopped at {}: the board stopped acknowledging (the file "
          "server timed out {} waiting).",
          f.image.name, progress(r), times(r.timeouts));
    case TransferEnd::clientError:
      return fmt::format(
          "hint: the board broke the download of {} off at {} with the error \"{}\".", f.image.name,
          progress(r), why);
    case TransferEnd::refused:
    case TransferEnd::failed:
      return fmt::format("hint: the file server could not send {} to the board: {}", f.image.name,
                         why);
    case TransferEnd::cutOff:
      return {};  // the program is going away
    case TransferEnd::crowdedOut:
      return fmt::format(
          "hint: the file server cut the download of {} off at {} to make room for other "
          "requests.",
          f.image.name, progress(r));
  }
  return fmt::format(
      "hint: the file server sent all {} bytes of {} and the board acknowledged them, but its "
      "report did not show \"Bytes transferred = {}\".",
      r.acknowledged, f.image.name, f.image.size);
}

std::vector<std::string> download(const FailedStep& f, const std::vector<TransferRecord>& records,
                                  bool windows,
                                  const std::vector<fileserver::CrowdCount>& crowded) {
  std::vector<const TransferRecord*> heard;
  for (const TransferRecord& r : records) {
    if (r.requested >= f.started) {
      heard.push_back(&r);
    }
  }
  // A request refused for the server's caps has no record of its own.
  const bool boardRefused = std::ranges::any_of(crowded, [&](const fileserver::CrowdCount& c) {
    return ipv4Form(c.address) == f.boardIp && c.refused > 0;
  });
  if (heard.empty() && boardRefused) {
    return {
        fmt::format("hint: the file server turned the board's request for {} away: too many "
                    "transfers at once.",
                    f.image.name)};
  }
  // The board's download ended on a TFTP error although no request reached this file server:
  // someone else answered it (another TFTP server at that address, or one on the way, such as a
  // router's). U-Boot's client takes the first answer from anyone.
  if (heard.empty() && f.boardLine.starts_with("TFTP error")) {
    return {fmt::format(
        "hint: the file server on this computer heard no request from the board, yet the board "
        "got an answer: another device answered for {}. Check that {} is this computer's address "
        "on the board's network, and that no other TFTP server answers there.",
        f.serverIp, f.serverIp)};
  }
  if (heard.empty()) {
    return noRequest(f, windows);
  }
  // The board repeats a request that goes unanswered, and each request is a transfer of its own:
  // the one that came furthest tells, the latest of equals.
  const TransferRecord* board = nullptr;
  for (const TransferRecord* r : heard) {
    if (ipv4Form(r->clientAddress) == f.boardIp && r->filename == f.image.name &&
        (!board || r->acknowledged >= board->acknowledged)) {
      board = r;
    }
  }
  const std::string line = board ? transfer(f, *board) : otherRequests(f, heard);
  return line.empty() ? std::vector<std::string>() : std::vector<std::string>{line};
}

// The addresses as one short text: "192.168.1.100", "192.168.1.100–115" (one network's last
// numbers), "10.0.0.5–10.0.1.7", or for IPv6 the first and the last in order.
std::string addressRange(std::vector<std::string> addresses) {
  const auto v4 = [](const std::string& a) -> std::optional<std::uint32_t> {
    unsigned b[4];
    char end = 0;
    if (std::sscanf(a.c_str(), "%u.%u.%u.%u%c", &b[0], &b[1], &b[2], &b[3], &end) != 4 ||
        b[0] > 255 || b[1] > 255 || b[2] > 255 || b[3] > 255) {
      return std::nullopt;
    }
    return (b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
  };
  const bool allV4 =
      std::ranges::all_of(addresses, [&](const std::string& a) { return v4(a).has_value(); });
  if (allV4) {
    std::ranges::sort(addresses, {}, [&](const std::string& a) { return *v4(a); });
  } else {
    std::ranges::sort(addresses);
  }
  const std::string& first = addresses.front();
  const std::string& last = addresses.back();
  if (first == last) {
    return first;
  }
  if (allV4 && (*v4(first) >> 8) == (*v4(last) >> 8)) {
    return fmt::format("{}\u2013{}", first, *v4(last) & 0xff);
  }
  return fmt::format("{}\u2013{}", first, last);
}

// The line for requests of other addresses that the file server refused or cut off under its
// caps during the step; empty when there were none.
std::string crowding(const FailedStep& f, const std::vector<fileserver::CrowdCount>& counts) {
  std::uint64_t requests = 0;
  std::vector<std::string> addresses;
  for (const fileserver::CrowdCount& c : counts) {
    const std::string address = ipv4Form(c.address);
    if (address == f.boardIp) {
      continue;  // the board's own, or requests that carry its address
    }
    requests += c.refused + c.cutOff;
    addresses.push_back(address);
  }
  if (requests == 0) {
    return {};
  }
  return fmt::format(
      "hint: {} requests from {} filled the file server while the board was downloading: a "
      "device on this network is flooding it.",
      requests, addressRange(std::move(addresses)));
}

}  // namespace

std::vector<std::string> hints(const FailedStep& failed,
                               const std::vector<fileserver::TransferRecord>& records, bool windows,
                               const std::vector<fileserver::CrowdCount>& crowded) {
  if (!failed.timedOut && failed.boardLine.empty()) {
    return {};  // the console went away, say: nothing the network could explain
  }
  // The board's own words, when it stated the error; U-Boot repeats a TFTP error text that a peer
  // on the network chooses, so no byte of them may drive the user's terminal.
  const std::string said =
      failed.boardLine.empty()
          ? std::string()
          : fmt::format(" (it said \"{}\")", shownOnTerminal(failed.boardLine));
  switch (failed.step) {
    case FlashStep::ping:
      return {
          fmt::format("hint: the board at {} got no answer to its ping from this computer at "
                      "{}{}: check the cable, that both are on one network, and that no "
                      "firewall here drops pings.",
                      failed.boardIp, failed.serverIp, said)};
    case FlashStep::bootloaderDownload:
    case FlashStep::systemDownload: {
      std::vector<std::string> lines;
      if (!said.empty()) {
        lines.push_back(fmt::format("hint: the board's download of {} from {} failed at once{}.",
                                    failed.image.name, failed.serverIp, said));
      }
      for (std::string& line : download(failed, records, windows, crowded)) {
        lines.push_back(std::move(line));
      }
      if (std::string line = crowding(failed, crowded); !line.empty()) {
        lines.push_back(std::move(line));
      }
      return lines;
    }
    case FlashStep::other:
      break;
  }
  return {};
}

void giveHints(const Host& host, const std::vector<std::string>& lines) {
  if (!host.err) {
    return;
  }
  for (const std::string& line : lines) {
    LOG(INFO) << line;
    host.err->line(line);
  }
}

}  // namespace zel::flashing
