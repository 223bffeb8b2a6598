// Processes: run a program with an argument list, standard input from the null device and both
// outputs on pipes.
//
// Order of calls on a Command: stdoutPipe() and stderrPipe() before start(), then start(), then
// wait() once. The pipes belong to the Command and stay valid until it is destroyed; they may be
// read from other threads while wait() runs. Destroying a started Command that was not waited for
// kills and reaps the process.
#pragma once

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
};

class Processes {
 public:
  virtual ~Processes() = default;
  // A command for `program` (a path, found with the system's executable extension added where
  // programs have one) and `args`, run in our working directory and environment.
  [[nodiscard]] virtual std::unique_ptr<Command> command(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args) = 0;
};

std::unique_ptr<Processes> makeProcesses();

}  // namespace zel::platform
