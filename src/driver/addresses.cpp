#include "driver/addresses.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/output.h"
#include "flashing/discovery.h"

namespace zel::driver {
namespace {

// The first word of `line`; empty for a blank line.
std::string firstWord(const std::string& line) {
  auto isBlank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
  };
  auto begin = std::find_if_not(line.begin(), line.end(), isBlank);
  auto end = std::find_if(begin, line.end(), isBlank);
  return std::string(begin, end);
}

// The line that refuses `address` for both the server and the board.
std::string sameAddressLine(const std::string& address) {
  return fmt::format(
      "{} cannot be both the server address and the board address: the board needs an address "
      "of its own",
      address);
}

// Asks for one address with `prompt` until the answer is a dotted quad or empty (the end of the
// input gives an empty one); an empty answer leaves `address` as it is. When `other` is given,
// an answer that leaves `address` equal to it is refused too, and the prompt comes again; false
// when the input ends with the two equal.
bool askAddress(platform::Terminal& terminal, std::string_view prompt, std::string& address,
                const std::string* other = nullptr) {
  Output& out = terminal.out();
  for (;;) {
    out.print("{}", prompt);
    auto line = terminal.readLine();
    std::string answer = line ? firstWord(*line) : std::string();
    if (!answer.empty()) {
      if (auto problem = addressProblem(answer)) {
        out.line(fmt::format("{} is not an IPv4 address: {}", answer, *problem));
        continue;
      }
    }
    const std::string& chosen = answer.empty() ? address : answer;
    if (other && chosen == *other) {
      out.line(sameAddressLine(chosen));
      if (!line) {
        return false;
      }
      continue;
    }
    address = chosen;
    return true;
  }
}

}  // namespace

Settled settleAddresses(platform::NetworkInterfaces& interfaces, platform::Terminal& terminal,
                        const std::string& givenServerIp, const std::string& givenBoardIp,
                        std::string& serverIp, std::string& boardIp) {
  Output& out = terminal.out();
  serverIp = givenServerIp;
  boardIp = givenBoardIp;
  if (!serverIp.empty() && !boardIp.empty()) {
    if (serverIp == boardIp) {
      return Settled::sameAddress;
    }
    out.line(fmt::format("Using user provided {} as server address and {} as board address",
                         serverIp, boardIp));
    return Settled::yes;
  }
  // A server address given alone is the server's, and the board's is formed from it; a board
  // address given alone is kept, and the server's found.
  if (!serverIp.empty()) {
    boardIp = flashing::boardAddressFor(serverIp);
  } else {
    auto found = flashing::externalIP(interfaces, {});
    if (!found) {
      return Settled::noAddress;
    }
    serverIp = *found;
    if (boardIp.empty()) {
      boardIp = flashing::boardAddressFor(serverIp);
    }
  }
  for (;;) {
    out.line("================");
    out.line(fmt::format("Using {} as server address and {} as board address, confirm? (Y, n)",
                         serverIp, boardIp));
    out.line("================");
    auto line = terminal.readLine();
    const std::string response = line ? firstWord(*line) : std::string();
    if (response.find('n') != std::string::npos) {
      break;
    }
    if (serverIp != boardIp) {
      return Settled::yes;
    }
    // Accepted as shown, both the same: refused, and asked again.
    out.line(sameAddressLine(serverIp));
    if (!line) {
      return Settled::sameAddress;
    }
  }
  (void)askAddress(terminal, "Enter server IP address: ", serverIp);
  return askAddress(terminal, "Enter board IP address: ", boardIp, &serverIp)
             ? Settled::yes
             : Settled::sameAddress;
}

}  // namespace zel::driver
