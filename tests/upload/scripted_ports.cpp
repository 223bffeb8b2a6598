/*
 * Plays back scripted port listings and records what is done to the ports opened. Opening adds a
 * record to touches and returns a port that writes its DTR levels and its closing into that
 * record, so the ScriptedPorts must outlive the ports it hands out. Both listing calls advance the
 * same script.
 */
#include "scripted_ports.h"

#include <algorithm>

namespace zel::upload::test {

namespace {

class TouchedPort final : public platform::SerialPort {
 public:
  TouchedPort(ScriptedPorts& ports, std::size_t touch) : ports_(ports), touch_(touch) {}

  std::expected<std::size_t, Error> read(std::span<char>) override { return fail("not read"); }
  Result write(std::string_view) override { return fail("not written"); }
  Result setDtr(bool level) override {
    auto& t = ports_.touches[touch_];
    t.dtr.push_back(level);
    if (ports_.dtrFails) {
      return fail(*ports_.dtrFails);
    }
    if (!level) {
      t.dtrDropped = std::chrono::steady_clock::now();
    }
    return {};
  }
  Result close() override {
    auto& t = ports_.touches[touch_];
    t.closed = true;
    t.closedAt = std::chrono::steady_clock::now();
    return {};
  }

 private:
  ScriptedPorts& ports_;
  // An index rather than a reference, because a later open() can grow touches and move its
  // elements.
  std::size_t touch_;
};

}  // namespace

std::expected<std::vector<platform::PortInfo>, Error> ScriptedPorts::detailedList() {
  auto names = list();
  if (!names) {
    return fail(names.error());
  }
  std::vector<platform::PortInfo> infos;
  for (auto& n : *names) {
    platform::PortInfo info;
    info.name = n;
    infos.push_back(std::move(info));
  }
  return infos;
}

std::expected<std::vector<std::string>, Error> ScriptedPorts::list() {
  // The script needs at least one entry. With two, the first three calls use entries 0, 1 and 1.
  const std::size_t at = std::min<std::size_t>(listCalls++, script_.size() - 1);
  if (!script_[at]) {
    return fail("Error while enumerating serial ports");
  }
  return *script_[at];
}

std::expected<std::unique_ptr<platform::SerialPort>, Error> ScriptedPorts::open(
    const std::string& name, int baud) {
  if (openFails) {
    return fail(*openFails);
  }
  Touch touch;
  touch.name = name;
  touch.baud = baud;
  touches.push_back(std::move(touch));
  return std::make_unique<TouchedPort>(*this, touches.size() - 1);
}

}  // namespace zel::upload::test
