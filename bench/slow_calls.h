// Calls that stay in flight on the daemon until released: SetRule calls
// whose reload (augenrules double) and ExportLog calls whose search
// (ausearch double) wait for the test to let them go. Used by one thread.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_env.h"
#include "sd_bus_holders.h"

namespace zat::bench {

class SlowCalls {
 public:
  // Sends `setRules` SetRule and `exports` ExportLog calls (as root, exports
  // into `exportDir`) and returns once every one of them has reached its
  // held program or is queued behind one.
  static std::expected<std::unique_ptr<SlowCalls>, std::string> start(BenchEnv& env, size_t setRules,
                                                                      size_t exports,
                                                                      const std::filesystem::path& exportDir);
  // Releases the doubles and waits for every reply; all must be successes.
  std::expected<void, std::string> finish();
  ~SlowCalls();

 private:
  SlowCalls() = default;
  static int onReply(sd_bus_message* m, void* userdata, sd_bus_error*);
  BenchEnv* env_ = nullptr;
  test::BusPtr bus_;
  size_t sent_ = 0;
  size_t answered_ = 0;
  std::string firstError_;
  bool finished_ = false;
};

}  // namespace zat::bench
