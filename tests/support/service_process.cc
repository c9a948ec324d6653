/*
 * Runs the service binary as a child process and watches it from the test. The constructor forks
 * and execs it, then polls until it is reachable; afterwards Running() is the one place that reaps
 * the child and records its exit status, and Stop, Signal, Wait and the destructor go through it.
 * Output travels through a log file in the temporary folder, which is read afresh for each query.
 */
#include "support/service_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace halvorin::testing {

namespace {

bool canConnect(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

const char* BinaryPath() { return HALVORIN_BINARY; }

// Binding to port 0 makes the kernel choose a free port, which getsockname reads back. Closing the
// socket releases it for the service to bind.
unsigned short FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

ServiceProcess::ServiceProcess(std::map<std::string, std::string> env,
                               std::chrono::milliseconds start_timeout) {
  output_path_ = dir_.path() + "/output.log";
  // A port picked here may be taken by another test before the service binds
  // it; then the service is started again on another one.
  const bool own_port = !env.count("PORT");
  for (int attempt = 0; attempt < 5; ++attempt) {
    start(env, start_timeout);
    // Another attempt needs all three signs of a lost port: the port was chosen here, the exit
    // status is 1 and the log names the address clash. Other outcomes, a time-out included, are
    // left for the test to examine.
    if (!own_port || Running() || exit_status_ != 1 ||
        Output().find("Address already in use") == std::string::npos) {
      return;
    }
  }
}

void ServiceProcess::start(const std::map<std::string, std::string>& env,
                           std::chrono::milliseconds start_timeout) {
  // Running() treats a recorded exit status as final, so a retry has to clear the previous one.
  pid_ = -1;
  exit_status_ = -1;
  db_path_ = dir_.path() + "/data/halvorin.db";
  port_ = FreePort();
  std::map<std::string, std::string> full = {
      {"PORT", std::to_string(port_)},
      {"DATABASE_PATH", db_path_},
      {"BCB_BASE_URL", "http://127.0.0.1:1"},
      {"CVM_BASE_URL", "http://127.0.0.1:1"},
      {"NO_COLOR", "1"},
  };
  for (auto& [k, v] : env) full[k] = v;
  if (auto it = full.find("DATABASE_PATH"); it != full.end()) db_path_ = it->second;
  if (auto it = full.find("PORT"); it != full.end()) {
    char* end = nullptr;
    long p = std::strtol(it->second.c_str(), &end, 10);
    // Text that isn't a port, such as "abc" or "70000", gives 0, and the wait below then skips the
    // connection test.
    port_ = (end && *end == '\0' && p > 0 && p < 65536) ? static_cast<unsigned short>(p) : 0;
  }

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    // Inherited variables that `full` also names are left out, which avoids duplicates and lets
    // kUnset remove them.
    if (!full.count(name)) env_strings.push_back(entry);
  }
  std::string stdout_path;
  rlim_t nofile_limit = 0;  // 0: the test's own
  for (auto& [k, v] : full) {
    if (k == kStdoutPath) {
      stdout_path = v;
    } else if (k == kNoFileLimit) {
      nofile_limit = std::stoul(v);
    } else if (v != kUnset) {
      env_strings.push_back(k + "=" + v);
    }
  }
  std::vector<char*> envp;
  // These pointers refer into env_strings, which must not change from here until execve.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    // Truncating drops the log of an earlier attempt, whose address clash would otherwise be found
    // again.
    int out = open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    if (!stdout_path.empty()) {
      // Opening a FIFO blocks here until a reader has it open. Standard error stays in the log.
      int to = open(stdout_path.c_str(), O_WRONLY);
      if (to < 0) _exit(125);
      dup2(to, 1);
    }
    if (chdir(dir_.path().c_str()) != 0) _exit(126);
    if (nofile_limit > 0) {
      const rlimit limit{nofile_limit, nofile_limit};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(124);
    }
    char* argv[] = {const_cast<char*>(HALVORIN_BINARY), nullptr};
    execve(HALVORIN_BINARY, argv, envp.data());
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + start_timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Running()) return;
    // The banner is looked for in the output log unless standard output goes elsewhere.
    if ((port_ == 0 || canConnect(port_)) &&
        (!stdout_path.empty() || Output().find("Halvorin API") != std::string::npos)) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ServiceProcess::~ServiceProcess() {
  if (Running()) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
}

bool ServiceProcess::Running() {
  if (pid_ <= 0 || exit_status_ != -1) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) {
    // waitpid hands out a status once, so it is kept. Death by signal 9 is recorded as 128 + 9 =
    // 137.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return false;
}

std::string ServiceProcess::Output() const {
  std::ifstream in(output_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool ServiceProcess::WaitForOutput(std::string_view needle,
                                   std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The output is checked at least once, even with a zero time-out.
  do {
    if (Output().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

int ServiceProcess::Stop(int signal_number, std::chrono::milliseconds timeout) {
  if (Running()) kill(pid_, signal_number);
  return Wait(timeout);
}

void ServiceProcess::Signal(int signal_number) {
  // Running() reaps a finished child first, so the signal can't go to a process that has since
  // received its number.
  if (Running()) kill(pid_, signal_number);
}

int ServiceProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    // The child keeps running after a time-out, so a later Wait or Stop can still collect its
    // status.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_status_;
}

}  // namespace halvorin::testing
