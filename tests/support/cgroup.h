// A cgroup of the unified (version 2) hierarchy created for a test, so that a process can be made
// to look like it runs in a given systemd unit. Works on hybrid machines, where the hierarchy is
// not mounted at /sys/fs/cgroup itself.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace tarvine::test {

class Cgroup {
 public:
  // Where the cgroup2 hierarchy is mounted according to /proc/mounts; empty when it is not.
  static std::string mountPoint();
  // Whether cgroups can be created and joined here; the error says why not, for GTEST_SKIP.
  static std::expected<void, std::string> available();

  // Creates the cgroup at `relative` below the hierarchy's root (e.g.
  // "system.slice/tarvine-kelvaron.service"), with any missing parents. An existing empty one,
  // left over by a test that crashed, is taken over. Throws std::runtime_error when it cannot.
  explicit Cgroup(std::string relative);
  // Moves the processes still in the cgroup back to the root, then removes the cgroup and the
  // parents this object created.
  ~Cgroup();
  Cgroup(const Cgroup&) = delete;
  Cgroup& operator=(const Cgroup&) = delete;

  // The cgroup as /proc/PID/cgroup names it: "/system.slice/tarvine-kelvaron.service".
  std::string name() const { return "/" + relative_; }
  // Its directory and its cgroup.procs file (see Process for joining it before exec).
  const std::string& directory() const { return directory_; }
  std::string procsFile() const { return directory_ + "/cgroup.procs"; }

  // Moves process `pid` into the cgroup.
  std::expected<void, std::string> add(pid_t pid) const;

 private:
  void removeCreated();

  std::string relative_;
  std::string root_;
  std::string directory_;
  std::vector<std::string> created_;  // directories made here, deepest last
};

// The unified-hierarchy cgroup of `pid` (the path of its "0::" line in /proc/PID/cgroup);
// empty when there is none.
std::string unifiedCgroupOf(pid_t pid);

}  // namespace tarvine::test
