#include "support/process_census.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

namespace zel::test {

int threadCount() {
#if !defined(__linux__) || defined(__SANITIZE_THREAD__)
  return -1;
#else
  using namespace std::chrono_literals;
  // A sanitizer starts its own thread with the first thread made: have that happen first.
  static const bool warm = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warm;
  // A joined thread has begun to exit (the kernel marks it PF_EXITING in its stat flags before
  // the join returns), but it stays in the list a moment longer: wait for those to go.
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (true) {
    std::error_code error;
    std::filesystem::directory_iterator tasks("/proc/self/task", error);
    if (error) {
      return -1;
    }
    int threads = 0;
    bool exiting = false;
    for (const auto& task : tasks) {
      // "tid (name) state ppid pgrp session tty tpgid flags ...", the name may hold anything.
      std::ifstream stat(task.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) {
        continue;  // gone while we looked
      }
      std::istringstream fields(line.substr(line.rfind(')') + 1));
      std::string skipped;
      for (int i = 0; i < 6; ++i) {
        fields >> skipped;
      }
      unsigned long flags = 0;
      fields >> flags;
      ++threads;
      exiting = exiting || (flags & kExiting) != 0;
    }
    if (!exiting || std::chrono::steady_clock::now() >= deadline) {
      return threads;
    }
    std::this_thread::sleep_for(1ms);
  }
#endif
}

std::string_view threadsUncounted() {
#if !defined(__linux__)
  return "threads and descriptors are counted from /proc, which only Linux has";
#elif defined(__SANITIZE_THREAD__)
  return "ThreadSanitizer starts threads of its own when it likes, so threads are not counted";
#else
  std::error_code error;
  if (!std::filesystem::is_directory("/proc/self/task", error)) {
    return "no /proc/self/task to count the threads in";
  }
  return {};
#endif
}

int openDescriptorCount() {
#ifndef __linux__
  return -1;
#else
  std::error_code error;
  std::filesystem::directory_iterator fds("/proc/self/fd", error);
  if (error) {
    return -1;
  }
  int count = 0;
  for (; !error && fds != std::filesystem::directory_iterator(); fds.increment(error)) {
    ++count;
  }
  if (error) {
    return -1;
  }
  return count - 1;  // the iterator's own
#endif
}

long residentKiB() {
#ifndef __linux__
  return -1;
#else
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      return std::stol(line.substr(6));  // "VmRSS:	  12345 kB"
    }
  }
  return -1;
#endif
}

}  // namespace zel::test
