// zat-audit-dac: start-up of the daemon.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "dbusutil/service.h"
#include "log/logger.h"
#include "src/dac_audit/audit_context.h"
#include "src/dac_audit/dac_audit.h"
#include "src/dac_audit/options.h"

namespace {

void writeStderr(const std::string& text) { (void)!write(STDERR_FILENO, text.data(), text.size()); }

[[noreturn]] void abortStartup(logging::Logger& log, const dbusutil::Error& err) {
  log.Error(err.Text());
  writeStderr(err.Text() + "\n");
  _exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace dac_audit;
  // One heap for every thread: a burst of workers would otherwise leave a
  // malloc arena of its own per thread (up to 16 here), which stays resident
  // after the workers retire. Calls are short, so the shared lock costs little.
  mallopt(M_ARENA_MAX, 1);
  auto log = logging::NewLogger(kLoggerName);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseOutcome parsed = ParseOptions(args);
  switch (parsed.kind) {
    case ParseOutcome::Kind::Error:
      writeStderr(parsed.error + "\n" + OptionList());
      return 2;
    case ParseOutcome::Kind::ShowHelp:
      writeStderr(OptionList());
      return 0;
    case ParseOutcome::Kind::Run:
      break;
  }
  const int64_t level = parsed.options.logLevel;
  // The level is compared with 1..6 only; clamping keeps that comparison exact.
  log->SetLogLevel(static_cast<int>(std::clamp<int64_t>(level, std::numeric_limits<int>::min(),
                                                        std::numeric_limits<int>::max())));

  auto service = dbusutil::Service::NewSystemService();
  if (!service) abortStartup(*log, service.error());

  // Without its bus the daemon is useless: exit so the service manager restarts it.
  (*service)->Conn()->SetDisconnectHandler([log] {
    log->Error("lost the connection to the system bus");
    _exit(1);
  });

  auto audit = std::make_shared<DACAudit>(AuditContext{log, service->get(), AuditPaths{}});
  if (auto r = (*service)->Export(kObjectPath, {audit}); !r) abortStartup(*log, r.error());
  if (auto r = (*service)->RequestName(kBusName); !r) abortStartup(*log, r.error());

  (*service)->Wait();
  return 0;
}
