#include "driver/status_line.h"

#include <fmt/format.h>

namespace zel::driver {
namespace {

using namespace std::chrono_literals;

constexpr auto kTick = 250ms;

std::string rateText(std::int64_t bytes, std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // No elapsed time gives a rate of 0 instead of a division by zero. 3145728 bytes in 2 s are 1536
  // KiB/s, shown as "1.5 MiB/s".
  const double kib = seconds > 0 ? static_cast<double>(bytes) / 1024 / seconds : 0;
  if (kib >= 1024) {
    return fmt::format("{:.1f} MiB/s", kib / 1024);
  }
  return fmt::format("{:.1f} KiB/s", kib);
}

std::string downloadText(const fileserver::TransferRecord& t,
                         std::chrono::steady_clock::time_point now) {
  const std::string rate = rateText(t.acknowledged, now - t.requested);
  // Without a known size there is no percentage, and the division below is not reached.
  if (t.size <= 0) {
    return fmt::format("downloading {} bytes, {}: {}", t.acknowledged, rate, t.filename);
  }
  // Multiplying first keeps the integer percentage: 65536 * 100 / 184320 gives 35, while dividing
  // first would give 0.
  return fmt::format("downloading {} of {} bytes ({}%), {}: {}", t.acknowledged, t.size,
                     t.acknowledged * 100 / t.size, rate, t.filename);
}

std::string waitText(const flashing::LongWait& wait, std::chrono::steady_clock::duration waited) {
  const char* doing = wait.work.kind == flashing::FlashWork::Kind::erase ? "erasing" : "writing";
  return fmt::format("{} flash ({}): {} s, time-out {} s", doing, wait.work.part,
                     std::chrono::duration_cast<std::chrono::seconds>(waited).count(),
                     wait.timeout.count());
}

}  // namespace

std::string statusText(const std::vector<fileserver::TransferRecord>& transfers,
                       const std::optional<flashing::LongWait>& wait,
                       std::chrono::steady_clock::time_point began,
                       std::chrono::steady_clock::time_point now) {
  if (wait) {
    return waitText(*wait, now - began);
  }
  // The board's own download first: a peer's transfers beside it are not the update's.
  const fileserver::TransferRecord* shown = nullptr;
  for (auto t = transfers.rbegin(); t != transfers.rend(); ++t) {
    if (t->end == fileserver::TransferEnd::running &&
        (!shown || (t->fromBoard && !shown->fromBoard))) {
      shown = &*t;
    }
  }
  return shown ? downloadText(*shown, now) : std::string();
}

std::unique_ptr<StatusLine> StatusLine::make(platform::Terminal& terminal,
                                             const fileserver::Journal& journal) {
  if (!terminal.isTerminal(platform::Terminal::Stream::err)) {
    return nullptr;
  }
  return std::make_unique<StatusLine>(terminal, journal);
}

StatusLine::StatusLine(platform::Terminal& terminal, const fileserver::Journal& journal)
    : terminal_(terminal),
      journal_(journal),
      mark_(journal.mark()),
      screen_(terminal.out(), terminal.isTerminal(platform::Terminal::Stream::out), terminal.err()),
      ticker_([this](zel::StopToken stop) {
        MutexLock lock(mu_);
        while (!stop.stop_requested()) {
          redraw();
          tick_.wait_for(lock.native(), stop, kTick, [] { return false; });
        }
      }) {}

void StatusLine::longWait(const std::optional<flashing::LongWait>& wait) {
  MutexLock lock(mu_);
  wait_ = wait;
  began_ = std::chrono::steady_clock::now();
  redraw();  // at once, not at the next tick: a wait that has ended shows no more
}

void StatusLine::redraw() {
  const auto now = std::chrono::steady_clock::now();
  const int columns = terminal_.size().value_or(platform::TerminalSize{}).columns;
  screen_.show(statusText(journal_.since(mark_), wait_, began_, now), columns);
}

}  // namespace zel::driver
