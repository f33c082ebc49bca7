// Client of the property benchmark, in a process of its own so that the
// benchmark's process time is the service's alone:
//   dbusutil_bench_client ADDRESS NAME PATH INTERFACE MEMBER PROPERTY CALLS THREADS
// Each thread opens its own connection and makes CALLS calls of Get or Set
// (an unsigned number). Exit status 0 when every call succeeded.

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "usage: %s ADDRESS NAME PATH INTERFACE MEMBER PROPERTY CALLS THREADS\n", argv[0]);
    return 2;
  }
  const std::string address = argv[1], name = argv[2], path = argv[3], iface = argv[4], member = argv[5],
                    prop = argv[6];
  const int calls = std::atoi(argv[7]);
  const int threads = std::atoi(argv[8]);
  std::atomic<int> failures = 0;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      sd_bus* bus = nullptr;
      if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
          sd_bus_start(bus) < 0) {
        ++failures;
        sd_bus_unref(bus);
        return;
      }
      for (uint32_t i = 0; i < static_cast<uint32_t>(calls); ++i) {
        sd_bus_error err = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int r;
        if (member == "Set") {
          r = sd_bus_call_method(bus, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Set", &err,
                                 &reply, "ssv", iface.c_str(), prop.c_str(), "u", i);
        } else {
          r = sd_bus_call_method(bus, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get", &err,
                                 &reply, "ss", iface.c_str(), prop.c_str());
        }
        if (r < 0) ++failures;
        sd_bus_message_unref(reply);
        sd_bus_error_free(&err);
      }
      sd_bus_flush_close_unref(bus);
    });
  }
  for (auto& t : pool) t.join();
  return failures == 0 ? 0 : 1;
}
