#include "driver/addresses.h"

#include <algorithm>
#include <vector>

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

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::optional<std::string> addressProblem(std::string_view text) {
  if (text.empty()) {
    return "it is empty";
  }
  for (char c : text) {
    if (isDigit(c) || c == '.') {
      continue;
    }
    if (c > ' ' && c < '\x7f') {
      return fmt::format("\"{}\" is neither a digit nor a dot", c);
    }
    return fmt::format("it holds the character 0x{:02x}, neither a digit nor a dot",
                       static_cast<unsigned char>(c));
  }
  std::vector<std::string_view> numbers;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    numbers.push_back(text.substr(start, dot - start));
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  if (std::ranges::any_of(numbers, [](std::string_view n) { return n.empty(); })) {
    return std::string("a number is missing between its dots");
  }
  if (numbers.size() != 4) {
    return fmt::format("it has {} numbers, not 4", numbers.size());
  }
  for (std::string_view n : numbers) {
    if (n.size() > 1 && n.front() == '0') {
      return fmt::format("\"{}\" has a leading zero", n);
    }
    // At most three digits fit 255; longer ones are refused before they are converted.
    if (n.size() > 3 || std::stoi(std::string(n)) > 255) {
      return fmt::format("\"{}\" is more than 255", n);
    }
  }
  return std::nullopt;
}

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
  if (!flashing::getServerAndBoardIP(interfaces, serverAddr, ipAddr)) {
    return false;
  }
  out.line("================");
  out.line(fmt::format("Using {} as server address and {} as board address, confirm? (Y, n)",
                       serverAddr, ipAddr));
  out.line("================");
  std::string response = readWord(terminal);
  if (response.find('n') == std::string::npos) {
    return true;
  }

  askAddress(terminal, "Enter server IP address: ", serverAddr);
  askAddress(terminal, "Enter board IP address: ", ipAddr);
  return true;
}

}  // namespace zel::driver
