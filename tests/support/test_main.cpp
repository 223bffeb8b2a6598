// The entry of the test programs: GoogleTest with GoogleMock, and the logging facility set up
// with its log files in a folder of the program's own under the system's temporary folder,
// removed with them when the tests end. Without it every update a test runs in process leaves
// its log file in the temporary folder itself, as the program does for a user.
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <glog/logging.h>
#include <gmock/gmock.h>

namespace {

namespace fs = std::filesystem;

class LogFolder {
 public:
  LogFolder() {
    std::random_device random;
    std::error_code ec;
    do {
      path_ = fs::temp_directory_path() / fmt::format("zel-test-logs-{:08x}", random());
    } while (!fs::create_directory(path_, ec) && !ec);
    if (ec) {
      path_.clear();
      return;
    }
    FLAGS_log_dir = path_.string();
    // The logging facility reads its folders once, at the first log file, while each update the
    // tests run sets log_dir anew (empty: the system's temporary folder). Read now, they stay
    // this folder for the program's life.
    (void)google::GetLoggingDirectories();
  }
  // Set up, the facility writes its records to the log files instead of the test's standard
  // error (before, it writes every record there); an update run in process finds it so.
  void start(const char* program) const {
    if (!path_.empty() && !google::IsGoogleLoggingInitialized()) {
      google::InitGoogleLogging(program);
    }
  }
  ~LogFolder() {
    if (path_.empty()) {
      return;
    }
    if (google::IsGoogleLoggingInitialized()) {
      google::ShutdownGoogleLogging();  // closes the log files, which Windows cannot remove open
    }
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  LogFolder(const LogFolder&) = delete;
  LogFolder& operator=(const LogFolder&) = delete;

 private:
  fs::path path_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  const LogFolder logs;
  logs.start(argv[0]);
  return RUN_ALL_TESTS();
}
