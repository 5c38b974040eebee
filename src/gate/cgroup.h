// Matching a process's /proc/PID/cgroup file against a cgroup of the unified (version 2)
// hierarchy.
//
// Free of the error machinery on purpose, so that the fuzzers can build it on their own.
#pragma once

#include <string_view>

namespace tarvine {

// Whether `cgroupText` has a line "0::" followed by exactly `cgroupPath`, after Unicode white
// space has been removed from both ends of the whole text (lines themselves are not trimmed, so a
// carriage return before the line feed only disappears on the last line). Version 1 lines never
// match, and neither does a cgroup nested below `cgroupPath`.
bool inCgroup(std::string_view cgroupText, std::string_view cgroupPath);

}  // namespace tarvine
