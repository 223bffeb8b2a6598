// A small TFTP server for the board's own tests: serves files from memory, one transfer at a
// time, on 127.0.0.1 at a port of the system's choice, and can misbehave on purpose.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/jthread.h"

namespace zel::sim {

class TinyTftpServer {
 public:
  TinyTftpServer();
  ~TinyTftpServer();
  TinyTftpServer(const TinyTftpServer&) = delete;
  TinyTftpServer& operator=(const TinyTftpServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Set before the transfer they concern.
  void addFile(std::string name, std::vector<std::uint8_t> contents);
  void setOfferedBlockSize(int size);   // the blksize put in the OACK, whatever was asked
  void setOfferedTimeout(int seconds);  // the timeout put in the OACK, whatever was asked
  void setSilent(bool silent);          // never answer

  // The options of the last read request, in order, and the ERROR packets received.
  std::vector<std::string> lastRequest() const;
  std::vector<int> errorsReceived() const;

 private:
  void loop(zel::StopToken stop);
  void serve(const std::vector<std::uint8_t>& request, const void* from, zel::StopToken& stop);

  int fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;  // guards the fields below
  std::map<std::string, std::vector<std::uint8_t>> files_;
  std::optional<int> offeredBlockSize_;
  std::optional<int> offeredTimeout_;
  bool silent_ = false;
  std::vector<std::string> lastRequest_;
  std::vector<int> errors_;
  zel::JThread thread_;  // last
};

}  // namespace zel::sim
