#include "bench_env.h"

#include "src/dac_audit/rule_keys.h"
#include "temp_dir.h"

namespace zat::bench {

namespace {

// The flood opens 2,000 connections as root; the system bus's default of
// 256 connections per user would refuse most of them before they reach the
// daemon. Replies per connection (128) and message sizes stay at their
// defaults, since they are what bounds a caller's share of the daemon.
constexpr const char* kFloodLimits =
    "  <limit name=\"max_connections_per_user\">4096</limit>\n"
    "  <limit name=\"max_completed_connections\">4096</limit>\n";

}  // namespace

std::string configuredRules() {
  return std::string(dac_audit::kEnableLine) + std::string(dac_audit::kAccessControlBlock);
}

std::expected<std::unique_ptr<BenchEnv>, std::string> BenchEnv::create() {
  std::unique_ptr<BenchEnv> env(new BenchEnv());
  test::DacEnvironmentOptions o;
  o.extraPolicy = test::policyOwnAndSend(kMinimalName) + kFloodLimits;
  auto dac = test::DacEnvironment::create(o);
  if (!dac) return std::unexpected(dac.error());
  env->dac_ = std::move(*dac);
  if (!test::writeText(env->dac_->rulesFile(), configuredRules(), 0640))
    return std::unexpected("cannot write " + env->dac_->rulesFile().string());
  return env;
}

std::expected<void, std::string> BenchEnv::startDaemon() { return dac_->startDaemon({}); }

std::expected<void, std::string> BenchEnv::startMinimal() {
  minimal_.reset();
  test::DaemonOptions o;
  o.program = ZAT_MINIMAL_SERVICE_PATH;
  o.busAddress = address();
  auto p = test::DaemonProcess::start(std::move(o));
  if (!p) return std::unexpected("minimal service: " + p.error());
  minimal_ = std::move(*p);
  return minimal_->waitForName(kMinimalName, test::within());
}

Endpoint BenchEnv::daemonEndpoint() {
  return {"org.varhok.Audit1.DAC", "/org/varhok/Audit1/DAC", "org.varhok.Audit1.DAC"};
}

Endpoint BenchEnv::minimalEndpoint() {
  return {kMinimalName, "/org/varhok/Bench/Minimal", "org.varhok.Bench.Minimal"};
}

}  // namespace zat::bench
