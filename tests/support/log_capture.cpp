/*
 * Redirects the process-wide logger to an anonymous memory file for the life of the object and
 * reads it back with pread from offset 0, which never moves the offset the logger writes at. lines
 * splits the whole file into complete lines. records and take both build on lines and cut each one
 * at "level=": the first filters by msg, the second returns only lines past a counter of those
 * already handed out. Destruction points the logger back at descriptor 2 before closing the file.
 */
#include "support/log_capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/log.h"

namespace tarvine::test {
namespace {

// How a record's msg is written: bare, or quoted when it holds a blank.
std::string written(std::string_view msg) {
  std::string text(msg);
  // For example, "opened stream" becomes msg="opened stream", while "ready" becomes msg=ready.
  if (text.find(' ') != std::string::npos) return "msg=\"" + text + "\"";
  return "msg=" + text;
}

}  // namespace

// MFD_CLOEXEC keeps programs started by Process from inheriting the log file.
LogCapture::LogCapture() : fd_(memfd_create("tarvine-log", MFD_CLOEXEC)) {
  if (fd_ < 0) throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
  log::setOutput(fd_);
}

LogCapture::~LogCapture() {
  // The logger is redirected before the close so it never writes to a closed or reused descriptor.
  log::setOutput(2);
  close(fd_);
}

std::vector<std::string> LogCapture::lines() const {
  std::string text;
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    ssize_t n = pread(fd_, buffer, sizeof buffer, offset);
    // Reading ends at end of file (0) or on an error (negative).
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Text after the last line feed, such as a record still being written, is left out.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

std::vector<std::string> LogCapture::records(std::string_view msg) const {
  const std::string wanted = written(msg);
  std::vector<std::string> found;
  for (const std::string& line : lines()) {
    std::size_t level = line.find(" level=");
    if (level == std::string::npos) continue;
    // Starts one past the blank before "level=", which drops the time prefix.
    std::string record = line.substr(level + 1);
    std::size_t at = record.find(' ');
    if (at == std::string::npos) continue;
    std::string_view rest = std::string_view(record).substr(at + 1);
    // The msg must be the whole rest or be followed by a blank. So "level=INFO msg=ready id=3"
    // matches "ready", but "msg=readyx" does not.
    if (rest == wanted || rest.starts_with(wanted + " ")) found.push_back(record);
  }
  return found;
}

std::vector<std::string> LogCapture::take() {
  std::vector<std::string> all = lines();
  std::vector<std::string> fresh;
  for (std::size_t i = taken_; i < all.size(); ++i) {
    const std::size_t level = all[i].find("level=");
    fresh.push_back(level == std::string::npos ? all[i] : all[i].substr(level));
  }
  // The next take starts after the last line returned here.
  taken_ = all.size();
  return fresh;
}

}  // namespace tarvine::test
