/*
 * Each Error holds an immutable node. wrap builds a nameless node whose causes are both errors,
 * and is searches that tree depth-first by node identity, so is(wrap(a, b), a) and is(wrap(a, b),
 * b) both hold.
 */
#include "base/error.h"

namespace tarvine {

Error::Error(std::string message, std::string name)
    : node_(std::make_shared<const Node>(Node{std::move(message), std::move(name), {}})) {}

Error wrap(const Error& fixed, const Error& cause) {
  return Error(std::make_shared<const Error::Node>(
      Error::Node{fixed.message() + ": " + cause.message(), {}, {fixed, cause}}));
}

bool is(const Error& err, const Error& target) {
  if (err == target) return true;
  for (const Error& cause : err.causes())
    if (is(cause, target)) return true;
  return false;
}

}  // namespace tarvine
