// Points the process-wide logger at a file of its own for one test and reads back the records.
// A file rather than a pipe: a flood of records can never fill it and stop the loop in write(2).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvine::test {

class LogCapture {
 public:
  // Throws std::runtime_error when no file can be made.
  LogCapture();
  // Points the logger back at standard error.
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every record written so far, each without its line feed.
  std::vector<std::string> lines() const;
  // The records whose msg is `msg`, each from "level=" on, without the time.
  std::vector<std::string> records(std::string_view msg) const;
  std::size_t count(std::string_view msg) const { return records(msg).size(); }
  // The records written since the last take, each from "level=" on, without the time.
  std::vector<std::string> take();

 private:
  int fd_ = -1;
  std::size_t taken_ = 0;  // lines already returned by take()
};

}  // namespace tarvine::test
