// The QEMU board's tests run in a network namespace of their own, entered before any thread
// starts (real_uboot/own_network.h), after the kernel and busybox have been fetched: the file
// server listens on UDP port 69 there, and the board's packets cannot leave it. The updates' log
// files go to a folder of the program's own in the temporary folder, removed at the end (each case
// keeps zelflash's output in its work folder).
#include <csignal>
#include <filesystem>
#include <string>
#include <string_view>

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "qemu_board/qemu_board.h"
#include "real_uboot/own_network.h"

int main(int argc, char** argv) {
  // A write to the console of a QEMU that has ended fails instead of ending the program.
  std::signal(SIGPIPE, SIG_IGN);
  // The kernel and busybox come from the package archive, which the namespace cannot reach: they
  // are fetched first (once; later runs find them), but not for a mere listing of the cases.
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    listing = listing || std::string_view(argv[i]) == "--gtest_list_tests";
  }
  if (!listing) {
    (void)zel::qemu_board::fetchLinux();
  }
  // A failure makes every case skip (in CI: fail), naming it.
  (void)zel::real_uboot::enterOwnNetwork({"10.9.9.1"});
  const std::filesystem::path logs = std::filesystem::temp_directory_path() /
                                     ("zel-qemu-board-logs-" + std::to_string(::getpid()));
  std::error_code ec;
  std::filesystem::create_directories(logs, ec);
  FLAGS_log_dir = logs.string();
  // Read once, at the first log file: the folder stays this one for the program's life.
  (void)google::GetLoggingDirectories();
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (google::IsGoogleLoggingInitialized()) {
    google::ShutdownGoogleLogging();
  }
  std::filesystem::remove_all(logs, ec);
  return status;
}
