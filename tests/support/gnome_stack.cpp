/*
 * Drives the gnome-stack script for one test. start reserves a unique directory name under /tmp,
 * runs the script's start command in it and reads the session bus address from the env file the
 * script leaves there. Later calls run other script commands or read files in that directory. Each
 * script run goes through Process with a bounded wait, so a hung script becomes an error rather
 * than a stuck test. The destructor runs the script's stop command whenever start got as far as
 * launching it, then deletes the directory.
 */
#include "support/gnome_stack.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

namespace tarvine::test {
namespace {

using namespace std::chrono_literals;

// Built during static initialization from TARVINE_SOURCE_DIR, which the build must define; every
// script call uses this path.
const std::string kScript = std::string(TARVINE_SOURCE_DIR) + "/scripts/gnome-stack";
constexpr int kMissingProgram = 77;  // gnome-stack: a program it needs is not installed

// Standard output of a shell command, or nullopt when it cannot run.
std::optional<std::string> output(const std::string& command) {
  // With pclose as the deleter, the pipe is closed and the shell waited for on every return path.
  // popen yields null only when the shell cannot be started; a command that fails still returns
  // its output, which may be empty.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return std::nullopt;
  std::string text;
  std::array<char, 4096> buffer;
  // fread returns 0 both at end of output and on error, so either one ends the loop.
  while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe.get()))
    text.append(buffer.data(), n);
  return text;
}

// Whether `pid` still runs. A zombie has ended: its parent (gnome-stack's shell is gone, so some
// reaper) only has not collected it yet.
bool running(pid_t pid) {
  // Once the pid is fully reaped the file is missing, no line is read, and the result is false.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The line reads like "State:\tS (sleeping)"; any 'Z' on it marks a zombie, which counts as
    // ended.
    if (line.starts_with("State:")) return line.find('Z') == std::string::npos;
  }
  return false;
}

}  // namespace

GnomeStack::~GnomeStack() {
  if (started_) {
    // Runs even when start failed after launching the script, so peers that did come up are
    // stopped too.
    Process stop({kScript, "stop", directory_});
    // The 30 s bound keeps a hung stop from hanging the destructor; only the captured standard
    // error is reported.
    if (!stop.waitExit(30s))
      std::fprintf(stderr, "gnome-stack stop hung:\n%s", stop.text().c_str());
  }
  if (!directory_.empty()) {
    std::error_code ignored;
    // The error_code overload never throws, which a destructor needs.
    std::filesystem::remove_all(directory_, ignored);
  }
}

std::expected<void, StackDown> GnomeStack::start(int monitors) {
  // A missing script is a skip, like a missing program, not a failure.
  if (access(kScript.c_str(), X_OK) != 0)
    return std::unexpected(StackDown{true, kScript + " is missing"});
  // mkdtemp rewrites the six X's in place, so the pattern must be a writable array.
  char pattern[] = "/tmp/tarvine-stack-XXXXXX";
  if (mkdtemp(pattern) == nullptr)
    return std::unexpected(StackDown{false, std::string("mkdtemp: ") + std::strerror(errno)});
  directory_ = pattern;
  std::filesystem::remove(directory_);  // gnome-stack makes it itself, with its own mode

  // Inside sh -c the script path, directory and monitor count arrive as $0, $1 and $2, so their
  // values need no shell quoting. exec makes the waited pid the script itself, and only its stdout
  // is dropped, so its standard error is still captured.
  Process start({"sh", "-c", "exec \"$0\" start \"$1\" --monitors \"$2\" >/dev/null", kScript,
                 directory_, std::to_string(monitors)});
  auto status = start.waitExit(60s);
  // Set before the status checks so that the destructor stops the stack even after a hung or
  // failed start.
  started_ = true;
  if (!status) return std::unexpected(StackDown{false, "gnome-stack start hung:\n" + start.text()});
  if (*status == ExitStatus::exited(kMissingProgram))
    return std::unexpected(StackDown{true, "gnome-stack cannot run here: " + start.text()});
  if (*status != ExitStatus::exited(0))
    return std::unexpected(StackDown{false, "gnome-stack start failed:\n" + start.text()});

  // The env file holds NAME=value lines, and the last bus address line wins. A missing file reads
  // as empty and ends in the no-address error below.
  std::ifstream env(directory_ + "/env");
  const std::string key = "DBUS_SESSION_BUS_ADDRESS=";
  for (std::string line; std::getline(env, line);) {
    if (line.starts_with(key)) address_ = line.substr(key.size());
  }
  if (address_.empty()) return std::unexpected(StackDown{false, "gnome-stack gave no bus address"});
  return {};
}

std::expected<void, std::string> GnomeStack::runScript(const std::vector<std::string>& args) {
  // Same sh -c form: "$@" forwards every element of args after the script path.
  std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" >/dev/null", kScript};
  argv.insert(argv.end(), args.begin(), args.end());
  Process script(argv);
  auto status = script.waitExit(60s);
  // args[0] names the command in messages, so callers always pass at least one element.
  if (!status) return std::unexpected("gnome-stack " + args[0] + " hung:\n" + script.text());
  if (*status != ExitStatus::exited(0))
    return std::unexpected("gnome-stack " + args[0] + " failed:\n" + script.text());
  return {};
}

std::expected<void, std::string> GnomeStack::restartMutter() {
  return runScript({"restart-mutter", directory_});
}

std::expected<void, std::string> GnomeStack::killMutter(int sig) {
  // mutterPid gives 0 when the pid file is missing or unreadable. The guard keeps that from
  // reaching kill, where 0 would signal the caller's whole process group.
  pid_t pid = mutterPid();
  if (pid <= 0 || kill(pid, sig) < 0) return std::unexpected("no Mutter to signal");
  // Polls /proc every 10 ms. running treats a zombie as ended, so the wait does not depend on
  // anyone reaping Mutter.
  for (auto deadline = std::chrono::steady_clock::now() + 10s; running(pid);) {
    if (std::chrono::steady_clock::now() > deadline)
      return std::unexpected("Mutter did not end within 10 s of signal " + std::to_string(sig));
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

// The nullopt entries remove these variables from what a child inherits. XDG_RUNTIME_DIR points
// clients at the stack's own directory.
Env GnomeStack::env() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", address_},
          {"XDG_RUNTIME_DIR", directory_},
          {"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"PIPEWIRE_REMOTE", std::nullopt}};
}

pid_t GnomeStack::mutterPid() const {
  // Reads the first integer; a missing or malformed file leaves pid at 0.
  std::ifstream file(directory_ + "/mutter.pid");
  pid_t pid = 0;
  file >> pid;
  return pid;
}

bool GnomeStack::isPipeWireNode(uint32_t id) const {
  // The directory is single-quoted in the command, and timeout bounds pw-cli to 10 s. 2>&1 merges
  // error text into the output, where it simply fails to match.
  auto text = output("XDG_RUNTIME_DIR='" + directory_ + "' timeout 10 pw-cli info " +
                     std::to_string(id) + " 2>&1");
  // Both a shell that could not run (nullopt) and output without the node type line give false.
  return text && text->find("type: PipeWire:Interface:Node") != std::string::npos;
}

}  // namespace tarvine::test
