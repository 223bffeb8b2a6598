/*
 * Settles the server and board addresses from the caller's values, discovery or the user's
 * answers. Two given addresses are used without a question; otherwise discovery runs and the user
 * accepts its result or types replacements. Both outputs are overwritten at the start, so they
 * change even when the result is false.
 */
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

// The first word of the next line of input; reading errors give an empty answer.
std::string readWord(platform::Terminal& terminal) {
  auto line = terminal.readLine();
  return line ? firstWord(*line) : std::string();
}

}  // namespace

bool settleAddresses(platform::NetworkInterfaces& interfaces, platform::Terminal& terminal,
                     const std::string& serverIp, const std::string& boardIp,
                     std::string& serverAddr, std::string& ipAddr) {
  Output& out = terminal.out();
  serverAddr = serverIp;
  ipAddr = boardIp;
  if (!serverAddr.empty() && !ipAddr.empty()) {
    out.line(fmt::format("Using user provided {} as server address and {} as board address",
                         serverAddr, ipAddr));
    return true;
  }
  // One address may already be filled in here; discovery receives both strings as they stand.
  if (!flashing::getServerAndBoardIP(interfaces, serverAddr, ipAddr)) {
    return false;
  }
  out.line("================");
  out.line(fmt::format("Using {} as server address and {} as board address, confirm? (Y, n)",
                       serverAddr, ipAddr));
  out.line("================");
  std::string response = readWord(terminal);
  // A lowercase n anywhere in the word means no. An empty word, from a blank line or a failed
  // read, accepts the addresses.
  if (response.find('n') == std::string::npos) {
    return true;
  }

  out.print("Enter server IP address: ");
  // An empty answer keeps the address shown, so the user can replace just one.
  if (std::string answer = readWord(terminal); !answer.empty()) {
    serverAddr = answer;
  }
  out.print("Enter board IP address: ");
  if (std::string answer = readWord(terminal); !answer.empty()) {
    ipAddr = answer;
  }
  return true;
}

}  // namespace zel::driver
