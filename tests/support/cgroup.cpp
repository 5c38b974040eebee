/*
 * Creates cgroup2 directories for tests, moves processes in by writing PIDs to cgroup.procs, and
 * removes the directories again. A Cgroup builds its path one part at a time below the root found
 * in /proc/mounts and lists in created_ the directories it made or took over. The destructor
 * relies on that list: it empties the leaf into the root, then removes the listed directories
 * deepest first.
 */
#include "support/cgroup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarvine::test {
namespace {

std::string errnoText() {
  return std::strerror(errno);
}

std::expected<void, std::string> writeFile(const std::string& file, const std::string& value) {
  std::ofstream out(file);
  out << value << std::flush;
  if (!out) return std::unexpected("cannot write " + value + " to " + file + ": " + errnoText());
  return {};
}

// Removing a cgroup fails while a process that just left it is still being accounted.
bool removeDirectory(const std::string& dir) {
  // Retries only on EBUSY, every 10 ms for up to 100 attempts (about one second); ENOENT counts as
  // success, so a directory already gone is no error.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (rmdir(dir.c_str()) == 0 || errno == ENOENT) return true;
    if (errno != EBUSY) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

std::string Cgroup::mountPoint() {
  std::ifstream mounts("/proc/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string device, dir, type;
    // The fields are device, mount point and type; the first cgroup2 line wins.
    if (fields >> device >> dir >> type && type == "cgroup2") return dir;
  }
  return "";
}

std::expected<void, std::string> Cgroup::available() {
  if (geteuid() != 0) return std::unexpected("moving processes between cgroups needs root");
  std::string root = mountPoint();
  if (root.empty()) return std::unexpected("no cgroup2 hierarchy in /proc/mounts");
  // A read-only mount or a container's limits only show when one tries.
  std::string probe = root + "/tarvine-probe-" + std::to_string(getpid());
  if (mkdir(probe.c_str(), 0755) < 0) {
    return std::unexpected("cannot create a cgroup below " + root + ": " + errnoText());
  }
  rmdir(probe.c_str());
  if (access((root + "/cgroup.procs").c_str(), W_OK) < 0) {
    return std::unexpected("cannot write " + root + "/cgroup.procs: " + errnoText());
  }
  return {};
}

Cgroup::Cgroup(std::string relative) : relative_(std::move(relative)), root_(mountPoint()) {
  if (root_.empty()) throw std::runtime_error("no cgroup2 hierarchy in /proc/mounts");
  directory_ = root_;
  std::istringstream parts(relative_);
  // Empty parts from a leading, doubled or trailing '/' are skipped. For "system.slice/x.service"
  // with system.slice already present, mkdir gives EEXIST there and only the leaf lands in
  // created_.
  for (std::string part; std::getline(parts, part, '/');) {
    if (part.empty()) continue;
    directory_ += "/" + part;
    if (mkdir(directory_.c_str(), 0755) == 0) {
      created_.push_back(directory_);
    } else if (errno != EEXIST) {
      std::string why = "cannot create cgroup " + directory_ + ": " + errnoText();
      removeCreated();
      throw std::runtime_error(why);
    }
  }
  // An empty leaf that already exists was left over by a test that crashed: ours to remove as
  // well. One with processes in it belongs to someone else and is left as it is.
  if (created_.empty() || created_.back() != directory_) {
    std::ifstream procs(procsFile());
    std::string pid;
    if (!std::getline(procs, pid)) created_.push_back(directory_);
  }
}

Cgroup::~Cgroup() {
  removeCreated();
}

void Cgroup::removeCreated() {
  // Only a leaf this object owns is emptied, by writing each PID it lists to the root's
  // cgroup.procs, since a cgroup with processes cannot be removed; write errors are ignored.
  if (!created_.empty() && created_.back() == directory_) {
    std::ifstream procs(procsFile());
    for (std::string pid; std::getline(procs, pid);) {
      (void)writeFile(root_ + "/cgroup.procs", pid);
    }
  }
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) removeDirectory(*it);
  created_.clear();
}

std::expected<void, std::string> Cgroup::add(pid_t pid) const {
  return writeFile(procsFile(), std::to_string(pid));
}

std::string unifiedCgroupOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cgroup");
  for (std::string line; std::getline(file, line);) {
    // Strips "0::", so "0::/system.slice/a.service" gives "/system.slice/a.service", the form
    // Cgroup::name() returns.
    if (line.starts_with("0::")) return line.substr(3);
  }
  return "";
}

}  // namespace tarvine::test
