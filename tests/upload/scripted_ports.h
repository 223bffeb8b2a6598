// A serial-port double for the reset and the wait: its port list follows a script, one entry per
// call of list() (the last entry stays), and it records what the touch did to the port it opened.
// Used from one thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/serial.h"

namespace zel::upload::test {

// One listing: the names, or none for a failed listing.
using Listing = std::optional<std::vector<std::string>>;

class ScriptedPorts final : public platform::SerialPorts {
 public:
  explicit ScriptedPorts(std::vector<Listing> script) : script_(std::move(script)) {}

  // What open() and setDtr() fail with; none for success.
  std::optional<Error> openFails;
  std::optional<Error> dtrFails;

  // What the touch did.
  struct Touch {
    std::string name;
    int baud = 0;
    std::vector<bool> dtr;  // every level set, in order
    bool closed = false;
    std::chrono::steady_clock::time_point dtrDropped;
    std::chrono::steady_clock::time_point closedAt;
  };
  std::vector<Touch> touches;
  int listCalls = 0;

  std::expected<std::vector<platform::PortInfo>, Error> detailedList() override;
  std::expected<std::vector<std::string>, Error> list() override;
  std::expected<std::unique_ptr<platform::SerialPort>, Error> open(const std::string& name,
                                                                   int baud) override;

 private:
  std::vector<Listing> script_;
};

}  // namespace zel::upload::test
