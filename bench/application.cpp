// The application for benchmarks: connects to the session bus, writes "unique=NAME" on standard
// error and stays connected until it is killed. bench/run starts it from the allowed executable
// path in the allowed cgroup, so that the service admits its sessions.
#include <systemd/sd-bus.h>

#include <cstdio>

int main() {
  sd_bus* bus = nullptr;
  const char* unique = nullptr;
  if (sd_bus_open_user(&bus) < 0 || sd_bus_get_unique_name(bus, &unique) < 0) {
    std::fprintf(stderr, "application: cannot connect\n");
    return 1;
  }
  std::fprintf(stderr, "unique=%s\n", unique);
  std::fflush(stderr);
  for (;;) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return 1;
    if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) return 1;
  }
}
