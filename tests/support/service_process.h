// ServiceProcess: the real halvorin binary started for a black-box test.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace halvorin::testing {

// An `env` value that removes the variable from the child's environment.
inline constexpr const char* kUnset = "\x01unset";

// An `env` entry under this name sends the child's standard output to the
// file it names (a FIFO the test reads, say) instead of the output log.
inline constexpr const char* kStdoutPath = "\x01stdout";

// An `env` entry under this name sets the child's RLIMIT_NOFILE (soft and
// hard) to the number it holds.
inline constexpr const char* kNoFileLimit = "\x01nofile";

using Env = std::map<std::string, std::string>;

// A port on 127.0.0.1 that was free a moment ago.
unsigned short FreePort();

// The path of the built halvorin binary.
const char* BinaryPath();

// Starts build/halvorin with PORT set to a free port, DATABASE_PATH in a fresh
// temp dir and both upstream base URLs pointing at a closed local port, each
// overridable through `env`. The constructor waits until the port accepts
// connections (or the process exits). The destructor kills a process still running.
class ServiceProcess {
 public:
  explicit ServiceProcess(std::map<std::string, std::string> env = {},
                          std::chrono::milliseconds start_timeout = std::chrono::seconds(60));
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  unsigned short Port() const { return port_; }
  const std::string& DatabasePath() const { return db_path_; }
  bool Running();
  // Standard output and error so far.
  std::string Output() const;
  // Waits until the output contains `needle`.
  bool WaitForOutput(std::string_view needle,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Sends `signal` and waits for the exit; returns the exit status (128 + signal
  // number when killed by a signal, -1 on time-out).
  int Stop(int signal_number = 15, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends `signal_number` without waiting.
  void Signal(int signal_number);
  // Waits for the process to end by itself.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  void start(const std::map<std::string, std::string>& env,
             std::chrono::milliseconds start_timeout);

  TempDir dir_;
  std::string db_path_;
  std::string output_path_;
  unsigned short port_ = 0;
  int pid_ = -1;
  int exit_status_ = -1;
};

}  // namespace halvorin::testing
