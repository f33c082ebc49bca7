/*
 * Formats log messages as text lines for a file descriptor. LevelTag turns a priority into a tag,
 * SyslogStylePrefix builds a time, host, name and pid prefix, and backendConsole::log joins the
 * optional prefix, the tag and the message into one line ending in a newline, then writes it in a
 * single WriteWhole call.
 */
#include "log/backend_console.h"

#include <array>
#include <cstdio>

#include "log/fallback_writer.h"
#include "utils/os.h"

namespace logging {

std::string_view LevelTag(Priority level) noexcept {
  switch (level) {
    // Fatal, panic and error all share the error tag.
    case LevelFatal:
    case LevelPanic:
    case LevelError:
      return "<error>";
    case LevelWarning:
      return "<warning>";
    case LevelInfo:
      return "<info>";
    case LevelDebug:
      return "<debug>";
    default:
      return {};
  }
}

std::string SyslogStylePrefix(std::string_view name, std::time_t now) {
  // English month names whatever the locale.
  static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm local {};
  localtime_r(&now, &local);
  char stamp[32];
  // tm_mon % 12 keeps the index inside the table; the day is not padded, so the text reads "Jan
  // 2", not "Jan  2".
  std::snprintf(stamp, sizeof stamp, "%s %d %02d:%02d:%02d", months[static_cast<std::size_t>(local.tm_mon) % 12],
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string prefix = stamp;
  prefix += ' ';
  prefix += utils::Hostname();
  prefix += ' ';
  prefix += name;
  prefix += '[';
  prefix += std::to_string(::getpid());
  prefix += "]:";
  return prefix;
}

BackendResult backendConsole::log(Priority level, std::string_view message) {
  const std::string_view tag = LevelTag(level);
  // An unknown level is refused before anything is written.
  if (tag.empty()) return std::unexpected("unknown log level");
  std::string line;
  // 64 extra bytes is an estimate for the tag and prefix; a longer prefix only makes the string
  // grow.
  line.reserve(message.size() + 64);
  if (syslogMode_) {
    line += SyslogStylePrefix(name_, std::time(nullptr));
    line += ' ';
  }
  line += tag;
  line += ' ';
  line += message;
  line += '\n';
  // A failed write loses the message for this backend only.
  WriteWhole(fd_, line);
  return {};
}

std::unique_ptr<Backend> newBackendConsole(std::string name, bool syslogMode, int fd) {
  return std::make_unique<backendConsole>(std::move(name), syslogMode, fd);
}

}  // namespace logging
