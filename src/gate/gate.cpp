#include "gate/gate.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <string>
#include <utility>
#include <vector>

#include "gate/session_handle.h"

namespace tarvine {

const std::vector<identity> allowedIdentities = {
    {"/usr/share/tarvine-kelvaron/tarvine-kelvaron", "/system.slice/tarvine-kelvaron.service"},
};

const Error errNotPortal("caller is not xdg-desktop-portal");
const Error errSessionHandle("session handle does not name its sender");
const Error errLeftBus("application left the bus while it was identified");
const Error errNotAllowed("application is not allowed to cast the screen");

namespace {

constexpr const char* portalFrontend = "org.freedesktop.portal.Desktop";

// Lexical clean of a slash-separated path: no repeated "/", no "." elements, ".." taken back
// against the element before it, no trailing "/". Nothing is looked up in the file system.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t leadingDotDots = 0;  // kept only in a relative path
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty())
        parts.pop_back();
      else if (!rooted)
        ++leadingDotDots;
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < leadingDotDots; ++i) out += out.empty() ? ".." : "/..";
  for (std::string_view part : parts) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  return out.empty() ? "." : out;
}

std::string procPath(std::string_view procRoot, uint32_t pid, std::string_view entry) {
  std::string joined(procRoot);
  if (!joined.empty()) joined += '/';
  joined += std::to_string(pid);
  joined += '/';
  joined += entry;
  return cleanPath(joined);
}

Error systemError(std::string_view op, const std::string& path, int err) {
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += std::strerror(err);
  return Error(std::move(message));
}

// The target of the link itself, however long, without following it.
Result<std::string> readLink(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return fail(systemError("readlink", path, errno));
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// The whole file. Files below /proc report no size, so this reads until the end.
Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open", path, errno));
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(systemError("read", path, err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

Admission refuse(std::string executable, Error err) {
  return Admission{std::move(executable), std::move(err)};
}

}  // namespace

Result<std::string> senderFromSessionHandle(std::string_view sessionHandle) {
  if (auto name = uniqueNameInSessionHandle(sessionHandle)) return std::move(*name);
  return fail(errSessionHandle);
}

bool Gate::allows(std::string_view executable, std::string_view cgroupText) const {
  for (const identity& id : allowed)
    if (id.executable == executable && inCgroup(cgroupText, id.cgroup)) return true;
  return false;
}

Task<Admission> Gate::Admit(std::string sender, std::string sessionHandle) const {
  // The owner is asked anew every time: the frontend may have been replaced since the last call.
  Result<std::string> owner = co_await bus.NameOwner(portalFrontend);
  if (!owner) co_return refuse("", wrap(errNotPortal, owner.error()));
  if (sender != *owner) co_return refuse("", errNotPortal);

  Result<std::string> app = senderFromSessionHandle(sessionHandle);
  if (!app) co_return refuse("", app.error());

  Result<uint32_t> pid = co_await bus.ProcessID(*app);
  if (!pid) co_return refuse("", wrap(errLeftBus, pid.error()));

  Result<std::string> executable = readLink(procPath(procRoot, *pid, "exe"));
  if (!executable) co_return refuse("", executable.error());
  Result<std::string> cgroup = readFile(procPath(procRoot, *pid, "cgroup"));
  if (!cgroup) co_return refuse(*executable, cgroup.error());

  // The process of a connection lives as long as the connection stays on the bus, so the same
  // answer after the reads means the files were the application's, not those of a process that
  // took over the id after it ended.
  Result<uint32_t> again = co_await bus.ProcessID(*app);
  if (!again || *again != *pid) co_return refuse(*executable, errLeftBus);

  if (!allows(*executable, *cgroup)) co_return refuse(*executable, errNotAllowed);
  co_return Admission{std::move(*executable), std::nullopt};
}

}  // namespace tarvine
