// The expect engine's speed: how soon an expectation sees the text it waits for, and how fast the
// reader task stores what a far end sends.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/jthread.h"
#include "expect/expect.h"
#include "expect/pipe.h"

namespace zel::expect {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A session over in-memory pipes that lives for one benchmark run.
class BenchSession {
 public:
  BenchSession() {
    SpawnOptions opt;
    opt.in = &in;
    opt.out = &out;
    opt.wait = [this]() -> Result {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return over_; });
      return {};
    };
    opt.close = [this]() -> Result {
      std::lock_guard lock(mu_);
      over_ = true;
      cv_.notify_all();
      return {};
    };
    opt.check = [] { return true; };
    opt_ = opt;
    // The serial session's settings: a check interval of 100 ms.
    auto spawned = spawn(&opt_, 10s, {CheckDuration(100ms)});
    session = std::move(spawned->session);
  }
  ~BenchSession() {
    (void)session->close();
    (void)out.close();
    session.reset();
  }

  test::Pipe in;
  test::Pipe out;
  std::unique_ptr<Session> session;

 private:
  SpawnOptions opt_;
  std::mutex mu_;  // guards over_
  std::condition_variable cv_;
  bool over_ = false;
};

// Console text that never matches: tftp progress marks and lines of a booting system.
std::string filler(std::size_t size) {
  const std::string line =
      "#################################################################\r\n"
      "[    1.234567] mtd: partition \"firmware\" created\r\n";
  std::string text;
  while (text.size() < size) {
    text += line;
  }
  text.resize(size);
  return text;
}

// (a) From the arrival of the matching bytes to expect's return, with `range(0)` bytes of
// non-matching text already gathered by the same expectation.
void BM_MatchLatency(benchmark::State& state) {
  BenchSession s;
  const std::string before = filler(static_cast<std::size_t>(state.range(0)));
  const RE2 re("Bytes transferred = 5242880");
  for (auto _ : state) {
    std::atomic<Clock::rep> arrived{0};
    zel::JThread board([&] {
      if (!before.empty()) {
        (void)s.out.write(before);
        s.out.waitUntilTaken();
        // Let the expectation drain and search the text before the match comes.
        std::this_thread::sleep_for(5ms);
      }
      arrived = Clock::now().time_since_epoch().count();
      (void)s.out.write("Bytes transferred = 5242880 (500000 hex)\r\n");
    });
    ExpectResult r = s.session->expect(re, 10s);
    const auto returned = Clock::now();
    board.join();
    if (!r.ok()) {
      state.SkipWithError(r.err->text().c_str());
      break;
    }
    const auto latency = returned - Clock::time_point(Clock::duration(arrived.load()));
    state.SetIterationTime(std::chrono::duration<double>(latency).count());
  }
}
// A fixed count: every iteration with text before the match also sleeps 5 ms unmeasured.
BENCHMARK(BM_MatchLatency)
    ->Arg(0)
    ->Arg(10'000)
    ->Arg(50'000)
    ->Iterations(500)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// (b) The reader task's throughput into the pending output, from a far end that writes 4 KiB
// pieces as fast as it can.
void BM_ReaderThroughput(benchmark::State& state) {
  BenchSession s;
  constexpr std::size_t kTotal = 8 << 20;
  const std::string piece = filler(4096);
  std::string sink(1 << 16, '\0');
  for (auto _ : state) {
    zel::JThread board([&] {
      for (std::size_t sent = 0; sent < kTotal; sent += piece.size()) {
        (void)s.out.write(piece);
      }
    });
    board.join();
    s.out.waitUntilTaken();  // every byte is in the session's pending output
    state.PauseTiming();
    std::size_t drained = 0;
    while (auto n = s.session->read(sink)) {
      drained += *n;
    }
    if (drained != kTotal) {
      state.SkipWithError("bytes lost");
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_ReaderThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zel::expect

BENCHMARK_MAIN();
