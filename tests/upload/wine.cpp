#include "wine.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zel::upload::test {

namespace {

namespace fs = std::filesystem;

// Making a prefix runs Wine's whole set-up; a busy machine may take a minute or more.
constexpr std::chrono::seconds kSetUpLimit{300};
constexpr std::chrono::seconds kEndLimit{60};

// Our environment for Wine's programs in `prefix`, without a display, so that nothing opens a
// window.
std::vector<std::string> wineEnvironment(const fs::path& prefix) {
  std::vector<std::string> env;
  bool debug = false;
  bool overrides = false;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (name == "WINEPREFIX" || name == "DISPLAY" || name == "WAYLAND_DISPLAY") {
      continue;
    }
    debug = debug || name == "WINEDEBUG";
    overrides = overrides || name == "WINEDLLOVERRIDES";
    env.emplace_back(text);
  }
  env.push_back("WINEPREFIX=" + prefix.string());
  // Wine's own messages would bury the program's in the log; a WINEDEBUG given is kept, for a
  // closer look at a failure.
  if (!debug) {
    env.emplace_back("WINEDEBUG=-all");
  }
  // A new prefix would otherwise offer to install Wine's .NET and HTML engines.
  if (!overrides) {
    env.emplace_back("WINEDLLOVERRIDES=mscoree,mshtml=");
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) {
    p.push_back(s.data());
  }
  p.push_back(nullptr);
  return p;
}

// Runs `args` (a path first) with `env`, input from the null device, output and errors into
// `log`, killed after `limit`. Returns the exit status.
std::expected<int, Error> spawn(std::vector<std::string> args, std::vector<std::string> env,
                                const fs::path& log, std::chrono::seconds limit) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const std::vector<char*> argv = pointers(args);
  const std::vector<char*> envp = pointers(env);
  pid_t pid = 0;
  const int started = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (started != 0) {
    return fail(fmt::format("start {}: {}", args[0], std::strerror(started)));
  }
  // Waits for the end without reaping, so that the kill below can never reach another process
  // that took the number.
  auto ended = std::async(std::launch::async, [pid] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
  });
  const bool inTime = ended.wait_for(limit) == std::future_status::ready;
  if (!inTime) {
    ::kill(pid, SIGKILL);
  }
  ended.get();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!inTime) {
    return fail(fmt::format("{} did not end within {} s, killed", args[0], limit.count()));
  }
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  return fail(fmt::format("{} ended by signal {}", args[0], WTERMSIG(status)));
}

}  // namespace

WinePrefix::WinePrefix(fs::path wine, fs::path path, bool made)
    : wine_(std::move(wine)),
      path_(made ? scratch_.path() / "prefix" : std::move(path)),
      made_(made) {}

std::expected<std::unique_ptr<WinePrefix>, Error> WinePrefix::open(fs::path wine) {
  const char* named = std::getenv("WINEPREFIX");
  const bool made = named == nullptr || *named == '\0';
  if (made && !fs::exists(wine.parent_path() / "wineserver")) {
    // Without it the Wine processes of the prefix we make could not be ended with the test.
    return fail("no wineserver beside " + wine.string());
  }
  std::unique_ptr<WinePrefix> prefix(
      new WinePrefix(std::move(wine), made ? fs::path() : fs::path(named), made));
  const fs::path log = prefix->scratch_.path() / "setup.log";
  auto status = prefix->run({"cmd", "/c", "exit"}, log, kSetUpLimit);
  const std::string context = "set up Wine prefix " + prefix->path_.string();
  if (!status) {
    return fail(wrap(context, status.error()));
  }
  if (*status != 0) {
    return fail(
        fmt::format("{}: cmd.exe ended with status {}:\n{}", context, *status, readText(log)));
  }
  return prefix;
}

WinePrefix::~WinePrefix() {
  if (made_) {
    // The server and Wine's services outlive the last program for a few seconds; end them
    // before the prefix goes.
    (void)spawn({(wine_.parent_path() / "wineserver").string(), "-k"}, wineEnvironment(path_),
                scratch_.path() / "end.log", kEndLimit);
  }
}

std::expected<std::string, Error> WinePrefix::windowsPath(const fs::path& path) const {
  for (char letter = 'z'; letter >= 'a'; --letter) {
    const fs::path drive = path_ / "dosdevices" / std::string{letter, ':'};
    std::error_code ignored;
    if (fs::is_symlink(drive, ignored) && fs::equivalent(drive, "/", ignored)) {
      std::string name = std::string{static_cast<char>(letter - 'a' + 'A'), ':'} +
                         path.lexically_normal().string();
      std::ranges::replace(name, '/', '\\');
      return name;
    }
  }
  return fail("no drive of Wine prefix " + path_.string() + " is mapped to /");
}

std::expected<int, Error> WinePrefix::run(const std::vector<std::string>& args, const fs::path& log,
                                          std::chrono::seconds limit) const {
  std::vector<std::string> command{wine_.string()};
  command.insert(command.end(), args.begin(), args.end());
  return spawn(std::move(command), wineEnvironment(path_), log, limit);
}

std::expected<WineComPort, Error> WineComPort::link(const WinePrefix& prefix,
                                                    const fs::path& device) {
  // Wine has names up to COM256. symlink() fails on a name that is taken, so two tests sharing
  // a prefix never take the same one.
  for (int n = 10; n <= 256; ++n) {
    const fs::path link = prefix.path() / "dosdevices" / fmt::format("com{}", n);
    if (::symlink(device.c_str(), link.c_str()) == 0) {
      return WineComPort(fmt::format("COM{}", n), link);
    }
    if (errno != EEXIST) {
      return fail(
          fmt::format("link {} to {}: {}", link.string(), device.string(), std::strerror(errno)));
    }
  }
  return fail("no free COM port name in Wine prefix " + prefix.path().string());
}

WineComPort::WineComPort(WineComPort&& other) noexcept
    : name_(std::move(other.name_)), link_(std::exchange(other.link_, {})) {}

WineComPort::~WineComPort() {
  if (!link_.empty()) {
    ::unlink(link_.c_str());
  }
}

}  // namespace zel::upload::test
