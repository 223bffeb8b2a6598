// The run's transcript on the session's reader task: what one received() costs, which the reader
// pays before it reads the board's next bytes, with the transcript's own thread writing a real
// file meanwhile.
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>

#include "driver/transcript.h"

namespace zel::driver {
namespace {

// The board's console text: lines of a booting system and a download's progress marks.
std::string consoleText(std::size_t size) {
  const std::string line =
      "[    1.234567] mtd: partition \"firmware\" created\r\n"
      "#################################################################\r\n";
  std::string text;
  while (text.size() < size) {
    text += line;
  }
  text.resize(size);
  return text;
}

// One piece of `range(0)` bytes, as the reader stores it, per iteration; the recording's bound
// well above what the benchmark writes, so that every line is formatted and written.
void BM_Received(benchmark::State& state) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / "zelflash-transcript-bench";
  auto made = Transcript::create(
      folder, {.kept = 1, .bytes = std::size_t(1) << 34, .queued = std::size_t(1) << 26});
  if (!made) {
    state.SkipWithError(made.error().text().c_str());
    return;
  }
  std::unique_ptr<Transcript> transcript = std::move(*made);
  const std::string piece = consoleText(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    transcript->received(piece);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  (void)transcript->finish(0);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_Received)->Arg(64)->Arg(8192);

}  // namespace
}  // namespace zel::driver

BENCHMARK_MAIN();
