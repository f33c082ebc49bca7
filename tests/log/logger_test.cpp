/*
 * Tests the logger's line format, level filtering, panics, concurrent writes and backend handling,
 * mostly through a console backend writing to a captured file. Each expected caller position comes
 * from __LINE__ next to the call, so a line inserted between a logging call and that capture
 * breaks the test. RecordingBackend instead writes every log and close call into a shared journal,
 * so the order across several backends can be checked.
 */
#include "log/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <latch>
#include <thread>
#include <vector>

#include "captured_output.h"
#include "log/backend_console.h"
#include "log/caller_chain.h"
#include "utils/os.h"

namespace logging {
namespace {

// Records what reaches it, and its own closing, in a shared journal.
class RecordingBackend final : public Backend {
 public:
  // The journal is held by reference and must outlive the backend.
  RecordingBackend(BackendKind kind, std::string id, std::vector<std::string>& journal)
      : kind_(kind), id_(std::move(id)), journal_(journal) {}
  BackendKind Kind() const noexcept override { return kind_; }
  BackendResult close() override {
    journal_.push_back("close " + id_);
    return {};
  }
  BackendResult log(Priority level, std::string_view message) override {
    // Records the id, the numeric level and the full message, including the position prefix the
    // logger added.
    journal_.push_back(id_ + " " + std::to_string(level) + " " + std::string(message));
    return {};
  }

 private:
  BackendKind kind_;
  std::string id_;
  std::vector<std::string>& journal_;
};

// Splits on newlines without a trailing empty piece: "a\nb\n" gives {"a", "b"}, and an empty
// string gives nothing.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

class ConsoleLogger : public ::testing::Test {
 protected:
  void SetUp() override {
    // Debug is the most verbose level, so every message is written unless a test lowers it.
    logger.SetLogLevel(LevelDebug);
    ASSERT_TRUE(logger.AddBackend(newBackendConsole("zat-audit-dac", false, output.fd())));
  }
  // Expected prefix for a message logged at the given line of this file, with the basename only.
  std::string at(int line) const { return "logger_test.cpp:" + std::to_string(line) + ": "; }

  test::CapturedOutput output;
  Logger logger{"zat-audit-dac"};
};

TEST_F(ConsoleLogger, WritesTagCallerPositionAndText) {
  logger.Info("GetRule res = ", 3);
  const int infoLine = __LINE__ - 1;
  logger.Debug();
  const int debugLine = __LINE__ - 1;
  logger.Warningf("launch %s %v", "/sbin/augenrules", std::vector<std::string>{"--load"});
  const int warningLine = __LINE__ - 1;
  // Arguments are joined by a space, so "GetRule res = " followed by 3 gives two spaces. Debug
  // with no arguments still writes the position, and %v prints the vector as [--load].
  EXPECT_EQ(output.text(), "<info> " + at(infoLine) + "GetRule res =  3\n" +  //
                               "<debug> " + at(debugLine) + "\n" +              //
                               "<warning> " + at(warningLine) + "launch /sbin/augenrules [--load]\n");
}

// noinline keeps this frame in the chain, so the first chain line points at the test's call into
// it.
[[gnu::noinline]] void failDeeper(Logger& logger, int& line) {
  // Set before the call; adding one gives the line of Error.
  line = __LINE__ + 1;
  logger.Error("rules file", "unreadable");
}

TEST_F(ConsoleLogger, AddsOneLinePerCallingFrameForErrorsOnly) {
  int errorLine = 0;
  failDeeper(logger, errorLine);
  const int callLine = __LINE__ - 1;
  logger.Warning("only a position");
  const int warningLine = __LINE__ - 1;

  const auto written = lines(output.text());
  ASSERT_GE(written.size(), 3U) << output.text();
  EXPECT_EQ(written[0], "<error> " + at(errorLine) + "rules file unreadable");
  // The first chain line is the test's call into failDeeper, carrying only the position.
  EXPECT_EQ(written[1], "  ->  logger_test.cpp:" + std::to_string(callLine));
  // Every further line is a frame, down to the thread's outermost one.
  std::size_t i = 2;
  for (; i < written.size() && written[i].starts_with("  ->  "); ++i) {
    // Chain lines show basenames, so no slash may appear.
    EXPECT_TRUE(std::regex_match(written[i], std::regex(R"(  ->  [^/:]+:[0-9]+)"))) << written[i];
  }
  // The warning must follow the chain directly, which shows a warning gets no chain of its own.
  ASSERT_EQ(i, written.size() - 1) << output.text();
  EXPECT_EQ(written[i], "<warning> " + at(warningLine) + "only a position");
}

// Counts how often it is turned into text.
struct CountedValue {
  int* renders;
};
// Each render raises the counter, so a count of zero proves that suppressed arguments were never
// formatted.
std::ostream& operator<<(std::ostream& os, const CountedValue& v) { return os << "rendered " << ++*v.renders; }

TEST_F(ConsoleLogger, SuppressesMessagesAboveTheLevel) {
  logger.SetLogLevel(LevelWarning);
  int renders = 0;
  logger.Info("hidden", CountedValue{&renders});
  logger.Debugf("hidden %v", CountedValue{&renders});
  EXPECT_EQ(renders, 0) << "a suppressed message was formatted";
  logger.Info("hidden");
  logger.Debugf("hidden %d", 1);
  logger.Warning("shown");
  logger.SetLogLevel(LevelDisable);
  logger.Error("hidden");
  // A level above every known one is kept as given and lets debug through.
  logger.SetLogLevel(99);
  logger.Debug("shown too");
  const auto written = lines(output.text());
  ASSERT_EQ(written.size(), 2U) << output.text();
  EXPECT_TRUE(written[0].ends_with("shown"));
  EXPECT_TRUE(written[1].ends_with("shown too"));
  EXPECT_EQ(logger.GetLogLevel(), 99);
}

[[gnu::noinline]] void panicDeeper(Logger& logger, int& line) {
  line = __LINE__ + 1;
  logger.Panic("broken", "declaration", 2);
}

TEST_F(ConsoleLogger, PanicWritesThenThrowsTheTextWithoutPosition) {
  int panicLine = 0;
  int callLine = 0;
  try {
    callLine = __LINE__ + 1;
    panicDeeper(logger, panicLine);
    ADD_FAILURE() << "Panic returned";
  } catch (const PanicError& e) {
    // The exception text holds the joined arguments without file and line.
    EXPECT_STREQ(e.what(), "broken declaration 2");
  }
  const auto written = lines(output.text());
  ASSERT_GE(written.size(), 2U) << output.text();
  EXPECT_EQ(written[0], "<error> " + at(panicLine) + "broken declaration 2");
  EXPECT_EQ(written[1], "  ->  logger_test.cpp:" + std::to_string(callLine));

  // Whatever the level, the failure is raised; nothing is written at 0.
  logger.SetLogLevel(LevelDisable);
  const std::string before = output.text();
  try {
    logger.Panicf("bad word %q", "rw");
    ADD_FAILURE() << "Panicf returned";
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "bad word \"rw\"");
  }
  EXPECT_EQ(output.text(), before);
}

// Four threads start together through the latch, and each writes 2000 messages padded with 300
// copies of its own letter. Every line must parse whole, and its padding letter must match the
// thread number inside it, so writes from different threads must never interleave.
TEST_F(ConsoleLogger, KeepsLinesOfConcurrentMessagesWhole) {
  constexpr int kThreads = 4;
  constexpr int kMessages = 2000;
  {
    std::latch start(kThreads);
    // The jthreads join when this block ends, so all output is written before it is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([this, t, &start] {
        const std::string padding(300, static_cast<char>('a' + t));
        start.arrive_and_wait();
        for (int i = 0; i < kMessages; ++i) {
          if (i % 2 == 0) {
            logger.Info(t, i, padding);
          } else {
            logger.Warning(t, i, padding);
          }
        }
      });
    }
  }
  const std::regex message(R"(<(info|warning)> logger_test\.cpp:[0-9]+: ([0-3]) [0-9]+ ([a-d]{300}))");
  int messages = 0;
  for (const auto& line : lines(output.text())) {
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(line, parts, message)) << line.substr(0, 120);
    EXPECT_EQ(parts[3].str(), std::string(300, static_cast<char>('a' + std::stoi(parts[2].str()))));
    ++messages;
  }
  EXPECT_EQ(messages, kThreads * kMessages);
}

TEST(ConsoleBackend, PrefixesLinesInSyslogStyleWhenAsked) {
  test::CapturedOutput output;
  // QOM_DEBUG_CONSOLE counts as set even when empty. Console lines then get a timestamp, the host
  // name, the program name and the pid before the tag. The host name is regex-escaped because it
  // may hold dots or hyphens.
  Logger logger("zat-audit-dac", LoggerSetup{.environment = utils::Environment{"QOM_DEBUG_CONSOLE="},
                                             .consoleFd = output.fd()});
  logger.SetLogLevel(LevelInfo);
  ASSERT_TRUE(logger.AddBackendConsole());
  logger.Info("started");
  const int line = __LINE__ - 1;
  // Unlike the syslog record, the day here has no space padding.
  const std::string want = R"(^(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [1-9][0-9]? [0-2][0-9]:[0-5][0-9]:[0-6][0-9] )" +
                           std::regex_replace(utils::Hostname(), std::regex(R"([.^$|()\[\]{}*+?\\-])"), R"(\$&)") +
                           R"( zat-audit-dac\[)" + std::to_string(::getpid()) + R"(\]: <info> logger_test\.cpp:)" +
                           std::to_string(line) + ": started\n$";
  EXPECT_TRUE(std::regex_match(output.text(), std::regex(want))) << output.text();
}

TEST(ConsoleBackend, RefusesLevelsOutsideOneToSix) {
  test::CapturedOutput output;
  const auto backend = newBackendConsole("zat-audit-dac", false, output.fd());
  // Only levels 1 to 6 are accepted, and a refused level writes nothing.
  for (const int level : {0, 7, -1}) {
    const auto result = backend->log(static_cast<Priority>(level), "x.cpp:1: text");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "unknown log level");
  }
  EXPECT_EQ(output.text(), "");
  // Fatal, panic and error all share the "<error>" tag.
  const std::pair<Priority, std::string> tags[] = {{LevelFatal, "<error>"},   {LevelPanic, "<error>"},
                                                   {LevelError, "<error>"},   {LevelWarning, "<warning>"},
                                                   {LevelInfo, "<info>"},     {LevelDebug, "<debug>"}};
  std::string want;
  for (const auto& [level, tag] : tags) {
    EXPECT_TRUE(backend->log(level, "x.cpp:1: text").has_value());
    want += tag + " x.cpp:1: text\n";
  }
  EXPECT_EQ(output.text(), want);
}

TEST(LoggerBackends, AreAddedRemovedByKindAndClosedInOrder) {
  std::vector<std::string> journal;
  Logger logger("zat-audit-dac");
  logger.SetLogLevel(LevelInfo);
  // A null backend is refused and not added.
  EXPECT_FALSE(logger.AddBackend(nullptr));
  ASSERT_TRUE(logger.AddBackend(std::make_unique<RecordingBackend>(BackendKind::Console, "c1", journal)));
  ASSERT_TRUE(logger.AddBackend(std::make_unique<RecordingBackend>(BackendKind::Syslog, "s1", journal)));
  ASSERT_TRUE(logger.AddBackend(std::make_unique<RecordingBackend>(BackendKind::Console, "c2", journal)));
  ASSERT_TRUE(logger.AddBackend(std::make_unique<RecordingBackend>(BackendKind::Syslog, "s2", journal)));
  logger.Info("one");
  const std::string one = "logger_test.cpp:" + std::to_string(__LINE__ - 1) + ": one";
  logger.RemoveBackendConsole();
  logger.Info("two");
  const std::string two = "logger_test.cpp:" + std::to_string(__LINE__ - 1) + ": two";
  logger.ResetBackends();
  logger.Info("three");
  // All four backends get "one" at level 5, which is info, in insertion order. Removing the
  // consoles closes them in reverse order, c2 then c1. ResetBackends closes the rest in insertion
  // order, s1 then s2, and "three" then reaches no backend.
  EXPECT_EQ(journal, (std::vector<std::string>{"c1 5 " + one, "s1 5 " + one, "c2 5 " + one, "s2 5 " + one,
                                               "close c2", "close c1", "s1 5 " + two, "s2 5 " + two, "close s1",
                                               "close s2"}));
}

// The first frame is the caller already named in the message, so it is skipped. A frame with an
// empty file is passed over, and the chain stops at a frame equal to the one before it, so
// never.cpp is never reached.
TEST(CallerChain, PassesOverUnknownFramesAndStopsAtARepeat) {
  const std::vector<FramePosition> frames = {
      {"/src/caller.cpp", 10}, {"", 0},           {"/src/outer.cpp", 20}, {"/src/lib/deep.cpp", 30},
      {"/src/recurse.cpp", 40}, {"/src/recurse.cpp", 40}, {"/src/never.cpp", 50},
  };
  std::string message = "caller.cpp:10: text";
  AppendCallerChain(message, frames);
  EXPECT_EQ(message, "caller.cpp:10: text\n  ->  outer.cpp:20\n  ->  deep.cpp:30\n  ->  recurse.cpp:40");

  std::string alone = "caller.cpp:10: text";
  // A chain holding only the caller's frame adds nothing to the message.
  AppendCallerChain(alone, std::span(frames).first(1));
  EXPECT_EQ(alone, "caller.cpp:10: text");
}

}  // namespace
}  // namespace logging
