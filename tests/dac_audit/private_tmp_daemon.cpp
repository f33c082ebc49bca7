/*
 * These functions start the daemon under the private_tmp_exec helper so that the daemon sees its
 * own /tmp. `optionsWithDoubles` gathers the bus address, the rules directory, the mounts for
 * doubles and users, and the paths to carry. `startDaemonWithPrivateTmp` turns these into the
 * helper's command line and waits until the daemon owns its bus name. `namesWithPrefix` lists a
 * directory for the tests.
 */
#include "private_tmp_daemon.h"

#include "method_call.h"

#ifndef ZAT_PRIVATE_TMP_EXEC_PATH
#error "ZAT_PRIVATE_TMP_EXEC_PATH must name the private_tmp_exec binary"
#endif

namespace zat::test {

PrivateTmpDaemonOptions optionsWithDoubles(DacEnvironment& env, const std::filesystem::path& tmpDir) {
  PrivateTmpDaemonOptions o;
  o.busAddress = env.bus().address();
  o.mounts.push_back({env.rulesDir(), "/etc/audit/rules.d"});
  for (auto& m : env.doubles().bindMounts()) o.mounts.push_back(m);
  for (auto& m : env.users().bindMounts()) o.mounts.push_back(m);
  o.env.push_back(env.doubles().environment());
  o.tmpDir = tmpDir;
  // These paths follow the tmp directory on the helper's command line. The fixture appends its
  // destination directory to them.
  o.carried = {env.bus().socketPath().parent_path(), env.doubles().dir()};
  return o;
}

std::expected<std::unique_ptr<DaemonProcess>, std::string> startDaemonWithPrivateTmp(
    PrivateTmpDaemonOptions o, Deadline ready) {
  DaemonOptions d;
  d.program = ZAT_PRIVATE_TMP_EXEC_PATH;
  // --ro must come before the tmp directory on the helper's command line.
  if (o.readOnlyTmp) d.args.push_back("--ro");
  d.args.push_back(o.tmpDir.string());
  for (const auto& c : o.carried) d.args.push_back(c.string());
  // The "--" separates the helper's arguments from the daemon's command line.
  d.args.push_back("--");
  d.args.push_back(kDaemonPath);
  d.args.insert(d.args.end(), o.args.begin(), o.args.end());
  d.busAddress = o.busAddress;
  d.env = std::move(o.env);
  d.bindMounts = std::move(o.mounts);
  d.privateMounts = true;
  d.workDir = std::move(o.workDir);
  auto daemon = DaemonProcess::start(std::move(d));
  if (!daemon) return std::unexpected(daemon.error());
  // The function returns only once the name is owned, so a call made right after start reaches the
  // daemon.
  if (auto named = (*daemon)->waitForName(kDacBusName, ready); !named) return std::unexpected(named.error());
  return std::move(*daemon);
}

std::vector<std::string> namesWithPrefix(const std::filesystem::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  // Any error ends the listing quietly with what was gathered, so a missing directory yields an
  // empty list.
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    auto name = it->path().filename().string();
    // `rfind` at position 0 is a prefix test. An empty prefix matches every name.
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

}  // namespace zat::test
