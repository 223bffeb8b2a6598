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

// Asks for one address with `prompt` until the answer is a dotted quad or empty (the end of the
// input gives an empty one); an empty answer leaves `address` as it is.
void askAddress(platform::Terminal& terminal, std::string_view prompt, std::string& address) {
  Output& out = terminal.out();
  for (;;) {
    out.print("{}", prompt);
    std::string answer = readWord(terminal);
    if (answer.empty()) {
      return;
    }
    auto problem = addressProblem(answer);
    if (!problem) {
      address = answer;
      return;
    }
    out.line(fmt::format("{} is not an IPv4 address: {}", answer, *problem));
  }
}

}  // namespace

bool settleAddresses(platform::NetworkInterfaces& interfaces, platform::Terminal& terminal,
                     const std::string& givenServerIp, const std::string& givenBoardIp,
                     std::string& serverIp, std::string& boardIp) {
  Output& out = terminal.out();
  serverIp = givenServerIp;
  boardIp = givenBoardIp;
  if (!serverIp.empty() && !boardIp.empty()) {
    out.line(fmt::format("Using user provided {} as server address and {} as board address",
                         serverIp, boardIp));
    return true;
  }
  if (!flashing::getServerAndBoardIP(interfaces, serverIp, boardIp)) {
    return false;
  }
  out.line("================");
  out.line(fmt::format("Using {} as server address and {} as board address, confirm? (Y, n)",
                       serverIp, boardIp));
  out.line("================");
  std::string response = readWord(terminal);
  if (response.find('n') == std::string::npos) {
    return true;
  }

  askAddress(terminal, "Enter server IP address: ", serverIp);
  askAddress(terminal, "Enter board IP address: ", boardIp);
  return true;
}

}  // namespace zel::driver
