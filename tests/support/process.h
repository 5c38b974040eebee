// A child process for tests: spawned with extra environment, its standard error captured line by
// line on a reader thread, and every wait bounded so that a broken test fails instead of hanging.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarvine::test {

// Variables added to (or, with nullopt, removed from) the environment the child inherits.
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// How a child ended: its exit code, or the signal that killed it.
struct ExitStatus {
  bool signalled = false;
  int value = 0;

  static ExitStatus exited(int code) { return {false, code}; }
  static ExitStatus killedBy(int signal) { return {true, signal}; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};
std::ostream& operator<<(std::ostream& out, const ExitStatus& status);

class Process {
 public:
  using LinePredicate = std::function<bool(std::string_view)>;

  // Starts argv[0] (searched in PATH when it holds no slash) in a process group of its own, with
  // stdin from /dev/null, stdout inherited and stderr captured. When `cgroupProcs` is given, the
  // child writes itself into that cgroup.procs file before it executes the program, so the program
  // runs in that cgroup from its first instruction. Throws std::runtime_error when it cannot start.
  explicit Process(std::vector<std::string> argv, Env env = {}, std::string cgroupProcs = {});
  // Kills the whole process group if the child still runs. When the current test has failed, the
  // captured standard error is printed to help find out why.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `sig` to the child; false once it has been reaped.
  bool signal(int sig);
  // Whether the child has not ended yet (reaps it when it has).
  bool running();
  // Waits for the child to end and for its standard error to be read to the end;
  // nullopt when it is still running at the deadline.
  std::optional<ExitStatus> waitExit(std::chrono::milliseconds timeout);

  // Waits for a standard-error line that matches, searching from just after the line the previous
  // successful wait returned (so successive waits follow the output in order). Returns the line,
  // or nullopt at the deadline or when the child's standard error has ended without a match.
  std::optional<std::string> waitForLine(const LinePredicate& matches,
                                         std::chrono::milliseconds timeout);
  std::optional<std::string> waitForLine(std::string_view substring,
                                         std::chrono::milliseconds timeout);

  // Every complete line captured so far, without line feeds.
  std::vector<std::string> lines() const;
  // The captured standard error as one text, lines joined by line feeds.
  std::string text() const;

 private:
  void readStderr();
  bool reap(int options);

  std::string program_;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  int stderrFd_ = -1;
  int stopFds_[2] = {-1, -1};
  std::thread reader_;

  mutable std::mutex mu_;  // guards the fields below, shared with the reader thread
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string partial_;
  bool ended_ = false;  // standard error reached its end
  size_t cursor_ = 0;   // where the next waitForLine starts
};

}  // namespace tarvine::test
