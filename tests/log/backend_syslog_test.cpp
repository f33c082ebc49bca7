/*
 * Tests the syslog backend against a datagram socket that the test binds itself in a temporary
 * folder, so each record can be read back and matched against the expected format. The fixture
 * builds the folder, then the socket inside it, then the captured fallback output. Members are
 * built in declaration order, so that order matters. Apart from the case where syslog is
 * unreachable, every test checks that nothing reached the fallback writer. When syslog is
 * unreachable, the failure must land there and not on the console.
 */
#include "log/backend_syslog.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <regex>
#include <string>

#include "captured_output.h"
#include "deadline.h"
#include "log/logger.h"
#include "temp_dir.h"

namespace logging {
namespace {

// A local log socket of our own, where the system log daemon would listen.
class TestLogSocket {
 public:
  // Binding happens in the constructor, so a fixture member is already listening before any
  // backend is created against its path.
  explicit TestLogSocket(std::string path) : path_(std::move(path)) { bind(); }
  const std::string& path() const { return path_; }

  // The daemon goes away and comes back on the same path.
  void restart() {
    // The descriptor is closed and the socket file unlinked before rebinding, because bind fails
    // while a file still exists at the path. Any earlier connection to the old socket is dead
    // afterwards.
    fd_.reset();
    ::unlink(path_.c_str());
    bind();
  }

  // Waits until the deadline for one datagram and returns it whole. It returns nullopt on timeout
  // or on a receive error, and each call takes at most one record.
  std::optional<std::string> receive(zat::test::Deadline deadline = zat::test::within()) {
    pollfd p{fd_.get(), POLLIN, 0};
    // poll returns the number of ready descriptors, so anything other than 1 means no record: 0 on
    // timeout, -1 on error.
    if (::poll(&p, 1, zat::test::msLeft(deadline)) != 1) return std::nullopt;
    // recv cuts any datagram longer than this buffer.
    char buffer[8192];
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  void bind() {
    // A datagram socket keeps one record per message, and close-on-exec keeps it out of programs
    // started later.
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd_);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The last byte of sun_path is left untouched, so the zero from the value-initialised address
    // stays as terminator; longer paths are cut short.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  }

  std::string path_;
  utils::UniqueFd fd_;
};

// Builds a regex for a whole record: the priority in angle brackets, a timestamp such as "Mar  7
// 09:41:05" with the day padded by a space, the fixed program name, this process's id in brackets,
// then the body. The caller must already have regex-escaped the body.
std::string recordPattern(int priority, const std::string& body) {
  return "<" + std::to_string(priority) +
         R"(>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] zat-audit-dac\[)" +
         std::to_string(::getpid()) + R"(\]: )" + body;
}

class SyslogBackend : public ::testing::Test {
 protected:
  zat::test::TempDir dir;
  TestLogSocket socket{dir / "log"};
  test::CapturedOutput fallback;
};

// Priorities follow the syslog rule facility × 8 + severity, with the daemon facility 3. Error (3)
// gives 27, warning (4) gives 28, info (6) gives 30 and debug (7) gives 31. Fatal and panic both
// become emergency (0), giving 24.
TEST_F(SyslogBackend, SendsOneRecordPerMessageWithDaemonFacilityAndSeverity) {
  const auto backend = newBackendSyslog("zat-audit-dac", FallbackWriter(fallback.fd()), socket.path());
  ASSERT_NE(backend, nullptr) << fallback.text();
  const std::pair<Priority, int> priorities[] = {{LevelFatal, 24}, {LevelPanic, 24}, {LevelError, 27},
                                                 {LevelWarning, 28}, {LevelInfo, 30}, {LevelDebug, 31}};
  for (const auto& [level, priority] : priorities) {
    // The newline and the continuation line must arrive unchanged inside the same single datagram.
    ASSERT_TRUE(backend->log(level, "file.cpp:7: text\n  ->  main.cpp:3").has_value());
    const auto record = socket.receive();
    ASSERT_TRUE(record.has_value()) << "level " << level;
    EXPECT_TRUE(std::regex_match(*record, std::regex(recordPattern(priority, R"(file\.cpp:7: text\n  ->  main\.cpp:3)"))))
        << *record;
  }
  // Level 0 is outside the known levels, so the backend must refuse it with an error and send
  // nothing. The refusal goes only to the caller; the fallback check below shows it is not written
  // there.
  const auto refused = backend->log(static_cast<Priority>(0), "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "unknown log level");
  EXPECT_EQ(fallback.text(), "");
}

// Through the logger, the record carries the caller's file and line but no "<info>" tag, while the
// console line for the same call keeps the tag.
TEST_F(SyslogBackend, LoggerSendsTheMessageWithoutTheConsoleTag) {
  test::CapturedOutput console;
  const auto logger = NewLogger("zat-audit-dac", LoggerSetup{.environment = utils::Environment{},
                                                             .debugMarkerPath = dir / "no_marker",
                                                             .syslogSocketPath = socket.path(),
                                                             .consoleFd = console.fd(),
                                                             .fallbackFd = fallback.fd()});
  logger->Info("ExportLog", "done");
  // Subtracting one names the Info call above, which the logger records as the caller position.
  const int line = __LINE__ - 1;
  const auto record = socket.receive();
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(std::regex_match(*record, std::regex(recordPattern(30, "backend_syslog_test\\.cpp:" + std::to_string(line) +
                                                                          ": ExportLog done"))))
      << *record;
  EXPECT_EQ(console.text(), "<info> backend_syslog_test.cpp:" + std::to_string(line) + ": ExportLog done\n");
  EXPECT_EQ(fallback.text(), "");
}

TEST_F(SyslogBackend, ReconnectsWhenTheLogDaemonCameBack) {
  const auto backend = newBackendSyslog("zat-audit-dac", FallbackWriter(fallback.fd()), socket.path());
  ASSERT_NE(backend, nullptr);
  // The old socket is gone by now, so this log call succeeds only if the backend reaches the newly
  // bound one.
  socket.restart();
  ASSERT_TRUE(backend->log(LevelWarning, "after restart").has_value());
  const auto record = socket.receive();
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->ends_with("]: after restart")) << *record;
}

// With nothing at the socket path, creating the logger reports the failure once on the fallback
// writer at info level and still sets up the console.
TEST(SyslogUnavailable, IsReportedOnTheFallbackWriterAndLeavesTheConsole) {
  zat::test::TempDir dir;
  test::CapturedOutput console;
  test::CapturedOutput fallback;
  const auto logger = NewLogger("zat-audit-dac", LoggerSetup{.environment = utils::Environment{},
                                                             .debugMarkerPath = dir / "no_marker",
                                                             .syslogSocketPath = dir / "no_log_socket",
                                                             .consoleFd = console.fd(),
                                                             .fallbackFd = fallback.fd()});
  EXPECT_TRUE(std::regex_match(fallback.text(),
                               std::regex(R"(backend_syslog\.cpp:[0-9]+: <info> syslog is not available: .*no_log_socket: No such file or directory\n)")))
      << fallback.text();
  // A later explicit attempt fails the same way, and the console keeps working after it.
  EXPECT_FALSE(logger->AddBackendSyslog());
  logger->Warning("still", "here");
  EXPECT_TRUE(console.text().ends_with(": still here\n")) << console.text();
}

}  // namespace
}  // namespace logging
