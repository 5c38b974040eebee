// The floor: a minimal sd-bus service that answers the same Properties calls as the portal
// object with the same values, and the portal methods with answers of the same shape and size as
// the service's (Start with the streams of N monitors), doing nothing else.
//
// Usage: bench_echo_service [NAME [MONITORS]]
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int get(sd_bus_message* m, void*, sd_bus_error*) {
  const char* iface = nullptr;
  const char* name = nullptr;
  if (sd_bus_message_read(m, "ss", &iface, &name) < 0) return -EINVAL;
  return sd_bus_reply_method_return(m, "v", "u", 4u);
}

int monitors = 1;

int answer(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "ua{sv}", 0u, 0);
}

// The streams of the bench Mutter's monitors (see bench/mutter.cpp), as the service answers them.
int start(sd_bus_message* m, void*, sd_bus_error*) {
  sd_bus_message* r = nullptr;
  int ret = sd_bus_message_new_method_return(m, &r);
  if (ret < 0) return ret;
  sd_bus_message_append(r, "u", 0u);
  sd_bus_message_open_container(r, 'a', "{sv}");
  sd_bus_message_open_container(r, 'e', "sv");
  sd_bus_message_append(r, "s", "streams");
  sd_bus_message_open_container(r, 'v', "a(ua{sv})");
  sd_bus_message_open_container(r, 'a', "(ua{sv})");
  int32_t x = 0;
  for (int i = 0; i < monitors; ++i) {
    const int32_t width = i == 0 ? 1920 : 1280, height = i == 0 ? 1080 : 1024;
    sd_bus_message_append(r, "(ua{sv})", 100u + static_cast<uint32_t>(i), 3, "source_type", "u", 1u,
                          "size", "(ii)", width, height, "position", "(ii)", x, 0);
    x += width;
  }
  sd_bus_message_close_container(r);
  sd_bus_message_close_container(r);
  sd_bus_message_close_container(r);
  sd_bus_message_close_container(r);
  ret = sd_bus_send(nullptr, r, nullptr);
  sd_bus_message_unref(r);
  return ret;
}

int closed(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Get", "ss", "v", get, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable portalVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CreateSession", "oosa{sv}", "ua{sv}", answer, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SelectSources", "oosa{sv}", "ua{sv}", answer, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Start", "oossa{sv}", "ua{sv}", start, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Close", "", "", closed, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  const char* name = argc > 1 ? argv[1] : "org.tarvine.BenchEcho";
  if (argc > 2) monitors = std::atoi(argv[2]);
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  sd_bus_slot* portalSlot = nullptr;
  if (sd_bus_open_user(&bus) < 0 ||
      // sd-bus keeps the Properties interface to itself; the floor answers the same call under
      // an interface name of the same length.
      sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/portal/desktop",
                               "org.tarvine.BenchEcho.Properties", vtable, nullptr) < 0 ||
      sd_bus_add_object_vtable(bus, &portalSlot, "/org/freedesktop/portal/desktop",
                               "org.tarvine.BenchEcho.Portal", portalVtable, nullptr) < 0 ||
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
