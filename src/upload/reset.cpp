/*
 * Restarts a board through its serial port and finds the name it comes back under by comparing
 * successive port lists. reset() lists the ports, touches the port, then hands the earlier list to
 * waitReset(), which polls first for any change and then for a new one. Both phases use differ()
 * and share one deadline.
 */
#include "upload/reset.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zel::upload {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTouchBaud = 1200;

// The port names now; a failed listing is an empty list.
std::vector<std::string> listOrEmpty(platform::SerialPorts& ports) {
  auto names = ports.list();
  return names ? std::move(*names) : std::vector<std::string>{};
}

}  // namespace

std::string differ(const std::vector<std::string>& slice1, const std::vector<std::string>& slice2) {
  std::unordered_map<std::string, int> counts;
  for (const auto& name : slice1) {
    // Assigned, not incremented, so a repeat in `slice1` still counts 1. For {COM3} and {COM3,
    // COM5}, COM3 reaches 2 and COM5 stays at 1, so COM5 is returned.
    counts[name] = 1;
  }
  for (const auto& name : slice2) {
    ++counts[name];
  }
  auto once = [&](const std::string& name) { return counts[name] == 1; };
  if (auto it = std::ranges::find_if(slice1, once); it != slice1.end()) {
    return *it;
  }
  if (auto it = std::ranges::find_if(slice2, once); it != slice2.end()) {
    return *it;
  }
  return "";
}

Result touchSerialPortAt1200bps(platform::SerialPorts& ports, const std::string& port,
                                const platform::Pace& pace) {
  auto opened = ports.open(port, kTouchBaud);
  if (!opened) {
    return fail(wrap(fmt::format("Open port {}", port), opened.error()));
  }
  // Closed on every way out; a failure to close changes nothing for the board.
  auto close = [](platform::SerialPort* p) {
    (void)p->close();
    delete p;
  };
  std::unique_ptr<platform::SerialPort, decltype(close)> serial(opened->release(), close);
  if (auto dtr = serial->setDtr(false); !dtr) {
    return fail(wrap("Can't set DTR", dtr.error()));
  }
  // The port stays open with DTR dropped during this sleep; `serial` closes it on return.
  pace.sleep(kTouchHold);
  return {};
}

std::string waitReset(Output& out, platform::SerialPorts& ports,
                      const std::vector<std::string>& beforeReset, const std::string& originalPort,
                      std::chrono::seconds timeout, const platform::Pace& pace, Arrivals arrivals) {
  // The time-out covers both phases and runs from here.
  const auto deadline = Clock::now() + pace(timeout);
  auto timedOut = [&] { return Clock::now() >= deadline; };

  out.line("Wait for the port to disappear");
  for (;;) {
    auto listed = ports.list();
    std::vector<std::string> now = listed ? std::move(*listed) : std::vector<std::string>{};
    // A failed listing reads as an empty list, so with {COM3} before the reset it yields COM3 and
    // ends this phase.
    std::string changed = differ(now, beforeReset);
    if (!changed.empty()) {
      break;
    }
    if (timedOut()) {
      // The list, the listing's failure and the (empty) difference.
      out.line(fmt::format("[{}] {} {}", fmt::join(now, " "),
                           listed ? "<nil>" : listed.error().text(), changed));
      break;
    }
    pace.sleep(kPollInterval);
  }

  out.line("Wait for the port to reappear");
  std::vector<std::string> afterReset = listOrEmpty(ports);
  if (arrivals == Arrivals::sinceBeforeReset) {
    // Dropping the newcomers makes the first poll below report them: with {COM4} before and {COM4,
    // COM7} now, the baseline becomes {COM4} and COM7 is found at once.
    std::erase_if(afterReset, [&](const std::string& name) {
      return std::ranges::find(beforeReset, name) == beforeReset.end();
    });
  }
  for (;;) {
    // The fresh list goes first, so if COM3 left and COM7 came between polls, COM7 is returned.
    // The deadline is checked after the comparison, so even a first phase that used up the time
    // leaves one look here.
    std::string changed = differ(listOrEmpty(ports), afterReset);
    if (!changed.empty()) {
      out.line(fmt::format("Found upload port:  {}", changed));
      pace.sleep(kFoundPause);
      return changed;
    }
    if (timedOut()) {
      return originalPort;
    }
    pace.sleep(kPollInterval);
  }
}

std::expected<std::string, Error> reset(Output& out, platform::SerialPorts& ports,
                                        const std::string& port, bool wait,
                                        const platform::Pace& pace) {
  out.line("Restarting in bootloader mode");
  // Taken before the touch, so that the port's disappearance shows as a difference. A failed
  // listing ends the step with the board untouched, even without `wait`.
  auto beforeReset = ports.list();
  out.line("Get port list before reset");
  if (!beforeReset) {
    return fail(wrap("Get port list before reset", beforeReset.error()));
  }
  if (auto touched = touchSerialPortAt1200bps(ports, port, pace); !touched) {
    return fail(wrap("1200bps Touch", touched.error()));
  }
  if (!wait) {
    return port;
  }
  return waitReset(out, ports, *beforeReset, port, kResetTimeout, pace);
}

}  // namespace zel::upload
