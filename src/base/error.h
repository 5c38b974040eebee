// Errors as values: an immutable, shared node holding a message and its causes.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvine {

class Error {
 public:
  // A new error with its own identity. Fixed errors are such values kept in named constants.
  explicit Error(std::string message, std::string name = {});

  const std::string& message() const { return node_->message; }
  // The D-Bus error name of an error that came from the bus, empty otherwise.
  const std::string& name() const { return node_->name; }
  const std::vector<Error>& causes() const { return node_->causes; }

  // Identity, not text: two errors with equal messages are still different errors.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

  // "%w: %w": the message is both messages joined by ": ", and both stay recognisable by `is`.
  friend Error wrap(const Error& fixed, const Error& cause);

 private:
  struct Node {
    std::string message;
    std::string name;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

Error wrap(const Error& fixed, const Error& cause);

// Whether `err` is `target` or has it among its causes, at any depth.
bool is(const Error& err, const Error& target);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}

}  // namespace tarvine
