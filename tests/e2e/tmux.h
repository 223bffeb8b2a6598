// Real terminals for the end-to-end tests: a program run with its output collected, and a tmux
// server of the test's own with one window, whose screen the test reads and types into.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zel::e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How long a whole simulated update may take before the console comes up; generous, since the
// machine may be slow and busy.
inline constexpr auto kUpdateLimit = 180s;
inline constexpr auto kAnswerLimit = 20s;

struct Finished {
  int status = -1;  // the exit status, 128 + the signal's number, or -1 when killed at the limit
  std::string out;
};

// Runs `argv` (the program's path first, or a name found on PATH) with standard input from the
// null device, and collects its standard output; standard error stays ours unless `quiet`. A
// program still running after `limit` is killed.
inline Finished runProgram(const std::vector<std::string>& argv, std::chrono::seconds limit = 30s,
                           bool quiet = false) {
  Finished f;
  int out[2];
  if (::pipe(out) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return f;
  }
  // Neither end passes on by itself: the child's standard output is a copy made below, so that
  // a daemon it starts (the tmux server) holds no end open.
  ::fcntl(out[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(out[1], F_SETFD, FD_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    if (quiet) {
      ::dup2(::open("/dev/null", O_WRONLY), 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      ADD_FAILURE() << argv[0] << " still ran after " << limit.count() << " s";
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    char buffer[4096];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    f.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  if (!killed) {
    f.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  }
  return f;
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits until `ok` holds, checking every 50 ms; false at the limit.
inline bool waitUntil(const std::function<bool()>& ok, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A tmux server of the test's own, on a socket in a fresh directory, with one 80 x 24 window
// running a program. The window stays when the program has ended, so that its last screen can
// still be read. Only this server is ever killed.
class Tmux {
 public:
  Tmux() {
    std::string dir = (fs::temp_directory_path() / "zel-console-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    }
    dir_ = dir;
    socket_ = (dir_ / "tmux.sock").string();
  }
  ~Tmux() {
    // The server has usually ended with its one window already.
    if (started_) {
      (void)runProgram({"tmux", "-S", socket_, "kill-server"}, 30s, true);
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  const fs::path& dir() const { return dir_; }

  // Starts `argv` in the window, with dir() for its temporary folder: what the program leaves
  // there (its log files, and the simulated board's files when it is interrupted) goes with
  // the test's folder. The shell around it saves the terminal's settings before and after it in
  // dir()/before and dir()/after, and its exit status in dir()/status, written last.
  // A Ctrl-C in the window reaches the shell too; its trap (which, unlike an ignored signal,
  // the program does not inherit) keeps it going to write all that.
  bool start(const std::vector<std::string>& argv) {
    std::vector<std::string> args = {
        "new-session",
        "-d",
        "-s",
        "console",
        "-x",
        "80",
        "-y",
        "24",
        "sh",
        "-c",
        "trap : INT; d=$1; shift; stty -g > \"$d/before\"; TMPDIR=\"$d\" \"$@\"; "
        "echo $? > \"$d/status.part\"; stty -g > \"$d/after\"; "
        "mv \"$d/status.part\" \"$d/status\"",
        "sh",
        dir_.string()};
    args.insert(args.end(), argv.begin(), argv.end());
    // In the same command, so the option holds before the program can end.
    args.insert(args.end(), {";", "set-option", "-w", "-t", "console", "remain-on-exit", "on"});
    started_ = true;
    return tmux(args).status == 0;
  }

  // What the window shows, a line per row, trailing blanks cut.
  std::string screen() { return tmux({"capture-pane", "-p", "-t", "console"}).out; }
  // Every row the window has shown, those scrolled away first, each line that wrapped onto
  // several rows joined again, trailing blanks cut.
  std::vector<std::string> history() {
    std::istringstream in(tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", "console"}).out);
    std::vector<std::string> all;
    for (std::string row; std::getline(in, row);) {
      all.push_back(row.erase(row.find_last_not_of(' ') + 1));
    }
    return all;
  }
  // One of tmux's facts about the window, without its line end: display("#{pane_pid}") is the
  // process id of the shell that runs the program, display("#{pane_tty}") its terminal.
  std::string display(const std::string& format) {
    std::string out = tmux({"display", "-p", "-t", "console", format}).out;
    if (!out.empty() && out.back() == '\n') {
      out.pop_back();
    }
    return out;
  }
  // The cursor's column and row.
  std::pair<int, int> cursor() {
    std::istringstream s(tmux({"display", "-p", "-t", "console", "#{cursor_x} #{cursor_y}"}).out);
    std::pair<int, int> at{-1, -1};
    s >> at.first >> at.second;
    return at;
  }
  bool waitForScreen(const std::string& text, std::chrono::seconds limit = kAnswerLimit) {
    return waitUntil([&] { return screen().find(text) != std::string::npos; }, limit);
  }
  // Types `text` as it is, then presses the keys named (tmux's key names: "Enter", "Left").
  void type(const std::string& text, const std::vector<std::string>& keys = {}) {
    if (!text.empty()) {
      (void)tmux({"send-keys", "-t", "console", "-l", text});
    }
    for (const auto& key : keys) {
      (void)tmux({"send-keys", "-t", "console", key});
    }
  }
  // The program's exit status once it has ended, or -1 at the limit.
  int waitForExit(std::chrono::seconds limit = kAnswerLimit) {
    if (!waitUntil([&] { return fs::exists(dir_ / "status"); }, limit)) {
      return -1;
    }
    return std::stoi(readFile(dir_ / "status"));
  }

 private:
  Finished tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", socket_, "-f", "/dev/null"});
    return runProgram(args);
  }

  fs::path dir_;
  std::string socket_;
  bool started_ = false;
};

// The rows of the screen, trailing blank rows dropped.
inline std::vector<std::string> rows(const std::string& screen) {
  std::vector<std::string> out;
  std::istringstream in(screen);
  for (std::string row; std::getline(in, row);) {
    out.push_back(row);
  }
  while (!out.empty() && out.back().find_first_not_of(' ') == std::string::npos) {
    out.pop_back();
  }
  return out;
}

inline bool hasRow(const std::string& screen, const std::string& row) {
  auto all = rows(screen);
  return std::find(all.begin(), all.end(), row) != all.end();
}

}  // namespace zel::e2e
