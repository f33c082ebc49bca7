// A program that creates the logger the way the daemon does and then follows
// a script from its arguments, so tests can watch a real process: its output,
// its exit status, and the crash reporter it starts.
//
//   logging_program NAME [COMMAND...]
//     level N | debug TEXT | info TEXT | warning TEXT | error TEXT
//     nested-error TEXT   (an Error from a function main calls: a chain of one)
//     fatal TEXT | fatalf FORMAT TEXT | print-level | keep-fd-open
//     ext ARG | restart-command PATH COUNT ARG...
//     exec-without-arguments   (runs again with an empty argument list; the
//                               script then comes from LOGGING_PROGRAM_SCRIPT)

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "log/logger.h"
#include "utils/unique_fd.h"

extern char** environ;

namespace {

std::vector<std::string> scriptFromEnvironment() {
  std::vector<std::string> words;
  if (const char* script = std::getenv("LOGGING_PROGRAM_SCRIPT")) {
    std::istringstream stream(script);
    for (std::string word; stream >> word;) words.push_back(word);
  }
  return words;
}

// Kept out of line so that main's call of it is a frame of its own.
[[gnu::noinline]] void errorFromHelper(logging::Logger& logger, const std::string& text) {
  logger.Error(text);
  asm volatile("");  // no tail call: this frame stays on the stack
}

int usage(const std::string& what) {
  std::fprintf(stderr, "logging_program: %s\n", what.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Linux hands an empty argument list over as one empty argument.
  const bool noArguments = argc == 0 || (argc == 1 && argv[0][0] == '\0');
  std::vector<std::string> words = noArguments ? scriptFromEnvironment() : std::vector<std::string>(argv + 1, argv + argc);
  if (words.empty()) return usage("no logger name");
  auto logger = logging::NewLogger(words[0]);
  std::vector<utils::UniqueFd> keptOpen;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& command = words[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= words.size()) {
        std::fprintf(stderr, "logging_program: %s needs a value\n", command.c_str());
        std::exit(2);
      }
      return words[++i];
    };
    if (command == "level") {
      logger->SetLogLevel(std::stoi(next()));
    } else if (command == "debug") {
      logger->Debug(next());
    } else if (command == "info") {
      logger->Info(next());
    } else if (command == "warning") {
      logger->Warning(next());
    } else if (command == "error") {
      logger->Error(next());
    } else if (command == "nested-error") {
      errorFromHelper(*logger, next());
    } else if (command == "fatal") {
      logger->Fatal(next());
    } else if (command == "fatalf") {
      const std::string format = next();
      logger->Fatalf(format, next());
    } else if (command == "print-level") {
      std::printf("level=%d\n", static_cast<int>(logger->GetLogLevel()));
      std::fflush(stdout);
    } else if (command == "keep-fd-open") {
      // Not close-on-exec: the crash reporter must still not get it.
      keptOpen.emplace_back(::open("/dev/null", O_RDONLY));
    } else if (command == "ext") {
      logger->AddExtArgForRestart(next());
    } else if (command == "restart-command") {
      const std::string path = next();
      const int count = std::stoi(next());
      std::vector<std::string> args;
      for (int n = 0; n < count; ++n) args.push_back(next());
      logger->SetRestartCommand(path, args);
    } else if (command == "exec-without-arguments") {
      char* const noArguments[] = {nullptr};
      ::execve("/proc/self/exe", noArguments, environ);
      return usage("exec failed");
    } else {
      return usage("unknown command " + command);
    }
  }
  return 0;
}
