// LogCapture: keeps every record of the logging facility while it lives, as "I message",
// "W message" (the severity's letter, a blank, the message). Thread-safe.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include <glog/logging.h>

namespace zel::test {

class LogCapture final : public google::LogSink {
 public:
  LogCapture() { google::AddLogSink(this); }
  ~LogCapture() override { google::RemoveLogSink(this); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  using google::LogSink::send;
  void send(google::LogSeverity severity, const char* /*full_filename*/,
            const char* /*base_filename*/, int /*line*/, const google::LogMessageTime& /*time*/,
            const char* message, std::size_t length) override {
    std::lock_guard lock(mu_);
    records_.push_back(std::string(1, google::GetLogSeverityName(severity)[0]) + " " +
                       std::string(message, length));
  }

  std::vector<std::string> records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;  // guards records_
  std::vector<std::string> records_;
};

}  // namespace zel::test
