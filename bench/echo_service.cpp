// The floor: a minimal sd-bus service that answers the same Properties calls as the portal
// object with the same values, and nothing else.
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cerrno>
#include <cstring>

namespace {

int get(sd_bus_message* m, void*, sd_bus_error*) {
  const char* iface = nullptr;
  const char* name = nullptr;
  if (sd_bus_message_read(m, "ss", &iface, &name) < 0) return -EINVAL;
  return sd_bus_reply_method_return(m, "v", "u", 4u);
}

const sd_bus_vtable vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Get", "ss", "v", get, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  const char* name = argc > 1 ? argv[1] : "org.tarvine.BenchEcho";
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  if (sd_bus_open_user(&bus) < 0 ||
      // sd-bus keeps the Properties interface to itself; the floor answers the same call under
      // an interface name of the same length.
      sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/portal/desktop",
                               "org.tarvine.BenchEcho.Properties", vtable, nullptr) < 0 ||
      sd_bus_request_name(bus, name, 0) < 0) {
    std::fprintf(stderr, "echo service: cannot start\n");
    return 1;
  }
  std::fprintf(stderr, "echo service ready\n");
  for (;;) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return 1;
    if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) return 1;
  }
}
