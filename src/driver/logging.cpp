#include "driver/logging.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include <glog/logging.h>
#include <glog/vlog_is_on.h>

#include "base/mutex.h"

#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define ZEL_HAVE_EXECINFO 1
#endif

namespace zel::driver {
namespace {

// Emits a stack trace when a record is logged at the file:line of -log_backtrace_at.
class BacktraceSink final : public google::LogSink {
 public:
  void setTarget(std::string file, int line) {
    MutexLock lock(mu_);
    file_ = std::move(file);
    line_ = line;
  }

  void send(google::LogSeverity, const char* fullFilename, const char* baseFilename, int line,
            const google::LogMessageTime&, const char*, size_t) override {
    MutexLock lock(mu_);
    if (line != line_ || file_.empty()) {
      return;
    }
    if (file_ != baseFilename && file_ != fullFilename) {
      return;
    }
#ifdef ZEL_HAVE_EXECINFO
    void* frames[64];
    int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, 2);
#endif
  }

 private:
  Mutex mu_;
  std::string file_ GUARDED_BY(mu_);
  int line_ GUARDED_BY(mu_) = 0;
};

BacktraceSink& backtraceSink() {
  static BacktraceSink sink;
  return sink;
}

bool usableDirectory(const std::string& dir) {
  std::error_code ec;
  return std::filesystem::is_directory(dir, ec);
}

}  // namespace

void configureLogging(const LogOptions& options) {
  static std::once_flag once;
  std::call_once(once, [] {
    // A test program that runs updates in process has set the facility up already.
    if (!google::IsGoogleLoggingInitialized()) {
      google::InitGoogleLogging("zelflash");
    }
    google::AddLogSink(&backtraceSink());
  });

  // A log directory that cannot be used falls back to the system's temporary directory.
  FLAGS_log_dir = usableDirectory(options.log_dir) ? options.log_dir : "";
  FLAGS_logtostderr = options.logtostderr;
  FLAGS_alsologtostderr = options.alsologtostderr;
  FLAGS_v = options.v;
  FLAGS_stderrthreshold = options.stderrthreshold;
  for (const auto& [pattern, level] : options.vmodule) {
    google::SetVLOGLevel(pattern.c_str(), level);
  }
  std::string target = options.log_backtrace_at;
  auto colon = target.rfind(':');
  if (colon == std::string::npos) {
    backtraceSink().setTarget("", 0);
  } else {
    backtraceSink().setTarget(target.substr(0, colon), std::stoi(target.substr(colon + 1)));
  }
}

}  // namespace zel::driver
