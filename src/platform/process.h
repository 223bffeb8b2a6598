// Processes: run a program with an argument list, standard input from the null device and both
// outputs on pipes.
//
// Order of calls on a Command: stdoutPipe() and stderrPipe() before start(), then start(), then
// wait() or waitFor() once, on the thread that called start(). The program is tied to our
// process: it is ended when we end, however we end (by a SIGKILL too), on Linux and Windows; on
// Linux it is tied to the thread that started it, which is why that thread waits. The pipes belong
// to the Command and stay valid until it is destroyed; they may be read from other threads while
// wait() runs. Destroying a started Command that was not waited for kills and reaps the process.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace zel::platform {

class Command {
 public:
  virtual ~Command() = default;
  [[nodiscard]] virtual std::expected<Reader*, Error> stdoutPipe() = 0;
  [[nodiscard]] virtual std::expected<Reader*, Error> stderrPipe() = 0;
  // Starts the program; fails when it cannot be started (missing, no rights).
  [[nodiscard]] virtual Result start() = 0;
  // Waits for the end; fails when the program ended with a status other than success
  // ("exit status 1") or by a signal.
  [[nodiscard]] virtual Result wait() = 0;
  // Like wait(), but for at most `limit`: a program still running then is killed (the program
  // itself, not what it may have started) and reaped, and the wait fails with
  // notEndedText(limit). The default ignores the limit; both systems' commands override it.
  [[nodiscard]] virtual Result waitFor(std::chrono::milliseconds limit) {
    (void)limit;
    return wait();
  }
};

// waitFor()'s failure when the limit ran out: "did not end within 180 s, killed" (or "... N ms
// ..." for a limit that is no whole number of seconds).
inline std::string notEndedText(std::chrono::milliseconds limit) {
  const bool seconds = limit.count() % 1000 == 0;
  return "did not end within " + std::to_string(seconds ? limit.count() / 1000 : limit.count()) +
         (seconds ? " s" : " ms") + ", killed";
}

class Processes {
 public:
  virtual ~Processes() = default;
  // A command for `program` (a path, found with the system's executable extension added where
  // programs have one) and `args`, run in our working directory and environment.
  [[nodiscard]] virtual std::unique_ptr<Command> command(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args) = 0;
};

std::unique_ptr<Processes> makeProcesses();

// The file that runs for `program`, a path with a directory as Processes::command() takes it
// (without the executable extension): checked before the program is needed, so that a missing
// one is named at once. Fails, naming the file, when there is none, it is no regular file or it
// may not be run ("/opt/zelflash/avr/bin/avrdude may not be run: it lacks the execute
// permission").
[[nodiscard]] std::expected<std::filesystem::path, Error> runnableFile(
    const std::filesystem::path& program);

}  // namespace zel::platform
