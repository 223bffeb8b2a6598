// soak: whole updates one after another in one process, each on a new simulated board, watching
// what the process holds between them.
//
//   soak [N]
//
// Runs N updates (50 unless told) as the in-process end-to-end tests do: the real driver, file
// server, expect engine and avrdude, the board's and the update's pauses shortened, the old
// bootloader replaced and then the system image written. After each update it prints the
// process's threads, open file descriptors and resident memory, and the update's time; at the
// end the first, last and largest of each, and the growth per update from the first to the last
// and over the second half.
//
// Exits 1 when an update fails, or when the threads or the descriptors after the last update
// outnumber those after the first (the first update may open what stays open for good, such as
// the log file). The memory is reported only. Exits 2 without avrdude. Linux only (/proc).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/update_harness.h"
#include "support/process_census.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Census {
  int threads = 0;
  int fds = 0;
  long rssKiB = 0;
  double seconds = 0;
};

template <typename T>
void summarize(const char* what, const std::vector<Census>& after, T Census::*field,
               const char* unit) {
  T largest = after.front().*field;
  for (const auto& c : after) {
    largest = std::max(largest, c.*field);
  }
  // Per update from the `from`-th (counted from 0) to the last.
  auto growth = [&](std::size_t from) {
    const std::size_t steps = after.size() - 1 - from;
    return steps == 0 ? 0.0
                      : static_cast<double>(after.back().*field - after[from].*field) /
                            static_cast<double>(steps);
  };
  // The first updates warm the allocator's and the libraries' caches up; the second half shows
  // what goes on growing.
  std::cout << fmt::format(
      "{:<8} first {}{}, last {}{}, max {}{}, growth {:+.2f}{} per update ({:+.2f}{} over the "
      "second half)\n",
      what, after.front().*field, unit, after.back().*field, unit, largest, unit, growth(0), unit,
      growth(after.size() / 2), unit);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zel;
  const int updates = argc > 1 ? std::atoi(argv[1]) : 50;
  if (updates < 1) {
    std::cerr << "usage: soak [N]   (N >= 1 updates, 50 unless told)\n";
    return 2;
  }
  if (!std::filesystem::exists("/usr/bin/avrdude") ||
      !std::filesystem::exists("/etc/avrdude.conf")) {
    std::cerr << "soak: avrdude is not installed\n";
    return 2;
  }

  const int threadsBefore = test::threadCount();
  const int fdsBefore = test::openDescriptorCount();
  std::cout << fmt::format("before   threads {:3}  fds {:3}  rss {:7} KiB\n", threadsBefore,
                           fdsBefore, test::residentKiB());

  std::vector<Census> after;
  for (int i = 1; i <= updates; ++i) {
    const auto start = Clock::now();
    {
      e2e::Update update;
      if (const int status = update.run({}); status != 0) {
        std::cerr << fmt::format("soak: update {} ended with status {}\n", i, status)
                  << update.terminal.screen.text() << update.terminal.errors.text();
        return 1;
      }
    }
    // Everything of the update, the board and the bundle directory included, is gone now.
    Census c;
    c.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    c.threads = test::threadCount();
    c.fds = test::openDescriptorCount();
    c.rssKiB = test::residentKiB();
    after.push_back(c);
    std::cout << fmt::format("update {:2}  threads {:3}  fds {:3}  rss {:7} KiB  {:.2f} s\n", i,
                             c.threads, c.fds, c.rssKiB, c.seconds)
              << std::flush;
  }

  summarize("threads", after, &Census::threads, "");
  summarize("fds", after, &Census::fds, "");
  summarize("rss", after, &Census::rssKiB, " KiB");
  double total = 0;
  for (const auto& c : after) {
    total += c.seconds;
  }
  std::cout << fmt::format("time     {:.2f} s per update on average\n", total / updates);

  const Census& first = after.front();
  const Census& last = after.back();
  if (last.threads > first.threads || last.fds > first.fds) {
    std::cerr << fmt::format(
        "soak: threads {} -> {}, fds {} -> {} from the first update to the last\n", first.threads,
        last.threads, first.fds, last.fds);
    return 1;
  }
  return 0;
}
