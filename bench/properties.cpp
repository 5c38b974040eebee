// Times a Properties Get through the service against the same call to the echo floor, in one run
// and interleaved, and prints the medians and their ratio.
#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double callMicros(sd_bus* bus, const char* destination, const char* interface) {
  auto start = Clock::now();
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r =
      sd_bus_call_method(bus, destination, "/org/freedesktop/portal/desktop", interface, "Get",
                         &error, &reply, "ss", "org.freedesktop.impl.portal.ScreenCast", "version");
  auto end = Clock::now();
  if (r < 0) {
    std::fprintf(stderr, "%s: %s\n", destination, error.message ? error.message : "failed");
    std::exit(1);
  }
  sd_bus_message_unref(reply);
  return std::chrono::duration<double, std::micro>(end - start).count();
}

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return 1;
  auto service = [bus] {
    return callMicros(bus, "org.freedesktop.impl.portal.desktop.tarvine",
                      "org.freedesktop.DBus.Properties");
  };
  auto floor = [bus] {
    return callMicros(bus, "org.tarvine.BenchEcho", "org.tarvine.BenchEcho.Properties");
  };
  for (int i = 0; i < 500; ++i) service(), floor();  // warm up
  std::vector<double> through, direct, ratios;
  for (int i = 0; i < rounds; ++i) {
    // Alternate which goes first so that neither always pays for the other's wake-up.
    double a = 0, b = 0;
    if (i % 2) {
      a = service();
      b = floor();
    } else {
      b = floor();
      a = service();
    }
    through.push_back(a);
    direct.push_back(b);
  }
  double s = median(through), f = median(direct);
  std::printf("| call | rounds | median through service (us) | median floor (us) | ratio |\n");
  std::printf("|---|---|---|---|---|\n");
  std::printf("| Properties.Get version | %d | %.1f | %.1f | %.3f |\n", rounds, s, f, s / f);
  return 0;
}
