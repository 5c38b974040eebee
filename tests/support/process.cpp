/*
 * Spawns a test child with fork and execve and watches it three ways: a report pipe that the child
 * writes to only if setup before execve fails, a standard-error pipe drained into lines_ by a
 * reader thread under mu_, and waitpid polling that records the exit in status_. Everything that
 * allocates, such as path lookup, environment and argv pointers, is done before fork. Waiters
 * sleep on changed_, which the reader notifies on each chunk and at end of stream. A self-pipe
 * (stopFds_) lets the destructor wake and join the reader even while a grandchild keeps standard
 * error open.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>

extern char** environ;

namespace tarvine::test {
namespace {

using Clock = std::chrono::steady_clock;

std::runtime_error systemError(const std::string& what, int err) {
  return std::runtime_error(what + ": " + std::strerror(err));
}

// The executable argv[0] names; resolved before fork so that the child only calls execve.
std::string resolve(const std::string& program) {
  // A name with a slash, such as "./x" or an absolute path, is used as given.
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  // Fallback search list used when PATH is unset.
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty entry means the current directory: with PATH=":/bin", "./sh" is tried before
    // "/bin/sh".
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  // Thrown before any descriptor is opened, so nothing needs closing.
  throw std::runtime_error("cannot start " + program + ": not found in PATH");
}

std::vector<std::string> childEnvironment(const Env& env) {
  std::vector<std::string> out;
  // Keeps inherited entries whose name env does not mention. Both a removal (nullopt) and a
  // replacement drop the inherited entry; only entries with a value are appended. For example,
  // {{"DISPLAY", nullopt}, {"A", "1"}} drops DISPLAY and turns any A into A=1.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view var(*entry);
    std::string_view name = var.substr(0, var.find('='));
    bool replaced = std::ranges::any_of(env, [&](const auto& e) { return e.first == name; });
    if (!replaced) out.emplace_back(var);
  }
  for (const auto& [name, value] : env) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

// The pointers point into the strings' buffers and stay valid only while strings lives unchanged.
// The trailing null is the terminator execve requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// What a child that failed before execve reports through the report pipe.
struct ChildFailure {
  // Index into kStages.
  int stage;
  int err;
};
constexpr const char* kStages[] = {"redirect standard streams", "join cgroup", "execute"};

}  // namespace

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
  if (status.signalled) return out << "killed by signal " << status.value;
  return out << "exited with " << status.value;
}

Process::Process(std::vector<std::string> argv, Env env, std::string cgroupProcs) {
  if (argv.empty()) throw std::invalid_argument("Process needs a program");
  program_ = argv[0];
  std::string path = resolve(argv[0]);
  std::vector<std::string> envStrings = childEnvironment(env);
  std::vector<char*> argp = pointers(argv);
  std::vector<char*> envp = pointers(envStrings);

  int errPipe[2], reportPipe[2];
  // O_CLOEXEC keeps children spawned elsewhere from inheriting these pipes. It also closes the
  // child's copies at execve, which is what makes end of file on the report pipe mean success.
  if (pipe2(errPipe, O_CLOEXEC) < 0) throw systemError("pipe", errno);
  // The first pipe is closed before throwing.
  if (pipe2(reportPipe, O_CLOEXEC) < 0 || pipe2(stopFds_, O_CLOEXEC) < 0) {
    int err = errno;
    close(errPipe[0]);
    close(errPipe[1]);
    throw systemError("pipe", err);
  }
  // Opened before fork; if opening fails, the child reports it as stage 0.
  int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Kept so the child can tell whether its parent died before prctl took effect.
  pid_t parent = getpid();

  pid_ = fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to execve: other threads may hold locks.
    auto fail = [&](int stage) {
      // errno is captured first, since write may change it.
      ChildFailure failure{stage, errno};
      [[maybe_unused]] auto n = write(reportPipe[1], &failure, sizeof failure);
      _exit(127);
    };
    // A group of its own, so the destructor's kill(-pid_) reaches grandchildren too.
    setpgid(0, 0);
    // The child is killed if the test process dies. The getppid check covers a parent that exited
    // between fork and prctl.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask and ignored dispositions survive fork and execve, so both are reset. The
    // program then starts with default handling, whatever the test process had set.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &dfl, nullptr);
    // stdin comes from /dev/null and stderr goes to the capture pipe; stdout stays inherited.
    if (devNull < 0 || dup2(devNull, 0) < 0 || dup2(errPipe[1], 2) < 0) fail(0);
    if (!cgroupProcs.empty()) {
      int fd = open(cgroupProcs.c_str(), O_WRONLY | O_CLOEXEC);
      // Writing "0" to a cgroup.procs file moves the writing process itself.
      if (fd < 0 || write(fd, "0", 1) != 1) fail(1);
      close(fd);
    }
    execve(path.c_str(), argp.data(), envp.data());
    fail(2);
  }
  // Saved before the closes below can change errno.
  int forkErr = errno;
  // The parent closes its write ends; otherwise reads would never see end of file.
  close(errPipe[1]);
  close(reportPipe[1]);
  if (devNull >= 0) close(devNull);
  stderrFd_ = errPipe[0];
  if (pid_ < 0) {
    close(reportPipe[0]);
    close(stderrFd_);
    close(stopFds_[0]);
    close(stopFds_[1]);
    throw systemError("fork", forkErr);
  }

  // The report pipe closes on execve; anything read from it is a failure before that.
  ChildFailure failure{};
  pollfd report{reportPipe[0], POLLIN, 0};
  // If execve succeeded, read returns 0 at end of file and failed stays false; a full ChildFailure
  // means setup failed. A child still short of execve after 5 s is treated as started.
  bool failed = poll(&report, 1, 5000) == 1 && read(reportPipe[0], &failure, sizeof failure) ==
                                                   static_cast<ssize_t>(sizeof failure);
  close(reportPipe[0]);
  if (failed) {
    // No destructor runs for an object whose constructor throws: clean up here.
    waitpid(pid_, nullptr, 0);
    for (int fd : {stderrFd_, stopFds_[0], stopFds_[1]}) close(fd);
    throw systemError("cannot start " + program_ + ": " + kStages[failure.stage], failure.err);
  }
  // Started last: a joinable std::thread destroyed by a throw above would call std::terminate.
  reader_ = std::thread([this] { readStderr(); });
}

Process::~Process() {
  if (!status_ && pid_ > 0) {
    // The group is signalled first, then the pid itself in case the child has left its group.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    // Bounded at 5 s so an unkillable child cannot hang the test.
    while (!reap(WNOHANG) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // The byte wakes the reader's poll even while a grandchild keeps standard error open.
  [[maybe_unused]] auto n = write(stopFds_[1], "x", 1);
  if (reader_.joinable()) reader_.join();
  for (int fd : {stderrFd_, stopFds_[0], stopFds_[1]}) {
    if (fd >= 0) close(fd);
  }
  if (::testing::Test::HasFailure()) {
    std::cerr << "---- standard error of " << program_ << " (pid " << pid_ << ") ----\n"
              << text() << "\n---- end of " << program_ << " ----\n";
  }
}

void Process::readStderr() {
  char buf[4096];
  pollfd fds[2] = {{stderrFd_, POLLIN, 0}, {stopFds_[0], POLLIN, 0}};
  while (true) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The stop byte takes precedence over pending output.
    if (fds[1].revents != 0) break;
    ssize_t n = read(stderrFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    // 0 is end of file and a negative value an error; either way the unterminated tail becomes a
    // last line.
    if (n <= 0) {
      if (!partial_.empty()) lines_.push_back(std::move(partial_));
      partial_.clear();
      break;
    }
    partial_.append(buf, n);
    size_t start = 0;
    for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
      lines_.push_back(partial_.substr(start, end - start));
    }
    // For example, a chunk "ab\ncd" pushes "ab" and leaves "cd" in partial_.
    partial_.erase(0, start);
    changed_.notify_all();
  }
  std::lock_guard lock(mu_);
  ended_ = true;
  changed_.notify_all();
}

bool Process::reap(int options) {
  // The status is cached because a second waitpid on a reaped pid would fail, and the pid may be
  // reused.
  if (status_) return true;
  int wstatus = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &wstatus, options);
  } while (r < 0 && errno == EINTR);
  // waitpid returns 0 only under WNOHANG while the child still runs.
  if (r == 0) return false;
  if (r < 0) {
    status_ = ExitStatus::exited(-1);  // not our child any more; nothing to wait for
  } else if (WIFSIGNALED(wstatus)) {
    status_ = ExitStatus::killedBy(WTERMSIG(wstatus));
  } else {
    status_ = ExitStatus::exited(WEXITSTATUS(wstatus));
  }
  return true;
}

bool Process::signal(int sig) {
  if (status_) return false;
  return kill(pid_, sig) == 0;
}

bool Process::running() {
  return !reap(WNOHANG);
}

std::optional<ExitStatus> Process::waitExit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!reap(WNOHANG)) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The child is gone, but its last lines may still sit in the pipe. A grandchild that keeps
  // the pipe open must not hold us for long.
  std::unique_lock lock(mu_);
  // Waits at most 2 s for end of stream, then returns the status either way.
  changed_.wait_until(lock, Clock::now() + std::chrono::seconds(2), [&] { return ended_; });
  return status_;
}

std::optional<std::string> Process::waitForLine(const LinePredicate& matches,
                                                std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mu_);
  // The search starts at cursor_, which only advances on a match, so earlier matches are not found
  // again.
  size_t next = cursor_;
  while (true) {
    for (; next < lines_.size(); ++next) {
      if (matches(lines_[next])) {
        cursor_ = next + 1;
        return lines_[next];
      }
    }
    // Checked after the scan, so lines that arrived before the end are still searched.
    if (ended_) return std::nullopt;
    // On timeout, the call returns only if no lines arrived since the scan. Otherwise it scans
    // them, and the next wait_until times out at once because the deadline has passed.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && next == lines_.size()) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> Process::waitForLine(std::string_view substring,
                                                std::chrono::milliseconds timeout) {
  return waitForLine(
      [substring](std::string_view line) { return line.find(substring) != std::string::npos; },
      timeout);
}

std::vector<std::string> Process::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string Process::text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& line : lines_) out += line + "\n";
  // partial_ is appended without a line feed, so an unterminated last line still shows.
  return out + partial_;
}

}  // namespace tarvine::test
