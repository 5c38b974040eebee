// Moving `Value`s in and out of sd-bus message bodies. Internal to the bus layer: code above it
// sees only `Value`.
#pragma once

#include <span>
#include <vector>

#include <systemd/sd-bus.h>

#include "base/error.h"
#include "bus/value.h"

namespace tarvine::bus {

// `read` found the body (or the container being read) at its end.
extern const Error errNoValue;
// The body nests containers deeper than D-Bus allows (64 levels, variants included).
extern const Error errTooDeep;

// Appends `v` to the body of the unsealed message `m`. A unix fd is duplicated into the message;
// the caller keeps its own. Errors carry the system's text for sd-bus's errno ("Invalid argument"
// for a string that is not UTF-8 or holds a NUL, an ill-formed object path, ...); after one the
// message is half-built and must be dropped.
Status append(sd_bus_message* m, const Value& v);
Status append(sd_bus_message* m, std::span<const Value> values);

// Reads the next complete value of the body. A unix fd is read as its number without taking
// ownership: the descriptor belongs to the message and stays open only while the message lives; dup
// it to keep it. After an error the read position inside the message is unspecified.
Result<Value> read(sd_bus_message* m);
// Reads every value that remains in the body; an empty body gives an empty list.
Result<std::vector<Value>> readAll(sd_bus_message* m);

}  // namespace tarvine::bus
