#include "dac_environment.h"

#include <sys/stat.h>

namespace zat::test {

std::expected<std::unique_ptr<DacEnvironment>, std::string> DacEnvironment::create(
    DacEnvironmentOptions options) {
  std::unique_ptr<DacEnvironment> env(new DacEnvironment());
  auto bus = TestBus::start(options.extraPolicy);
  if (!bus) return std::unexpected(bus.error());
  env->bus_ = std::move(*bus);
  // Like the real directory: root's only.
  ::chmod(env->rulesDir_.path().c_str(), 0750);
  env->standIn_ = std::make_unique<SecurityEnhanceStandIn>(env->bus_->address());
  if (options.startStandIn) {
    if (auto started = env->standIn_->start(); !started)
      return std::unexpected("security-enhancement stand-in: " + started.error());
  }
  return env;
}

std::expected<void, std::string> DacEnvironment::startDaemon(std::vector<std::string> args,
                                                             std::vector<BindMount> extraMounts,
                                                             Deadline ready) {
  // Stopping first means at most one daemon runs per environment.
  stopDaemon();
  DaemonOptions o;
  o.args = std::move(args);
  o.busAddress = bus_->address();
  o.env.push_back(doubles_.environment());
  o.bindMounts.push_back({rulesDir_.path(), "/etc/audit/rules.d"});
  for (auto& m : doubles_.bindMounts()) o.bindMounts.push_back(std::move(m));
  for (auto& m : users().bindMounts()) o.bindMounts.push_back(std::move(m));
  for (auto& m : extraMounts) o.bindMounts.push_back(std::move(m));
  auto d = DaemonProcess::start(std::move(o));
  if (!d) return std::unexpected(d.error());
  daemon_ = std::move(*d);
  // The daemon counts as started only once it owns kDacBusName before the deadline.
  return daemon_->waitForName(kDacBusName, ready);
}

// Safe when no daemon is running: resetting an empty pointer does nothing.
void DacEnvironment::stopDaemon() { daemon_.reset(); }

CallResult DacEnvironment::callDac(const Who& who, const std::string& member,
                                   const std::string& signature, std::vector<nlohmann::json> args,
                                   Deadline answered) {
  return call(who, bus_->address(), dacCall(member, signature, std::move(args)), answered);
}

}  // namespace zat::test
