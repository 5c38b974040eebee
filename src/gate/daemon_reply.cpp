/*
 * Checks that a daemon reply is exactly one value of the wanted type and returns that value.
 * Otherwise the error names the member and the joined signatures of all reply values: two values s
 * and u in reply to GetNameOwner give: GetNameOwner: unexpected reply signature "su", want "s".
 */
#include "gate/daemon_reply.h"

namespace tarvine {

namespace {

Error unexpectedSignature(std::string_view member, const std::vector<bus::Value>& reply,
                          std::string_view want) {
  std::string found;
  for (const bus::Value& v : reply) found += v.signature();
  std::string message(member);
  message += ": unexpected reply signature \"" + found + "\", want \"";
  message += want;
  message += "\"";
  return Error(std::move(message));
}

}  // namespace

Result<std::string> stringReply(std::string_view member, const std::vector<bus::Value>& reply) {
  if (reply.size() == 1)
    if (const std::string* s = reply.front().string()) return *s;
  return fail(unexpectedSignature(member, reply, "s"));
}

Result<uint32_t> uint32Reply(std::string_view member, const std::vector<bus::Value>& reply) {
  if (reply.size() == 1)
    if (const uint32_t* u = reply.front().uint32()) return *u;
  return fail(unexpectedSignature(member, reply, "u"));
}

}  // namespace tarvine
