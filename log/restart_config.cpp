/*
 * Assembles the restart description for the crash reporter from the argument list, working
 * directory, executable link and environment, and encodes it as compact JSON. BuildRestartConfig
 * takes all its inputs as parameters. CurrentRestartConfig feeds it from /proc and getcwd.
 * SetRestartCommand and AddExtArgForRestart edit the command after it is built.
 * EncodeRestartConfig returns an encoding exception as an error value instead of letting it
 * escape.
 */
#include "log/restart_config.h"

#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "utils/file.h"

namespace logging {
namespace {

// Gives an empty list when the file cannot be read. Example: "prog\0-v\0\0" gives "prog", "-v" and
// "", and then the loop stops because nothing is left.
std::vector<std::string> processArguments() {
  std::vector<std::string> argv;
  const auto cmdline = utils::ReadFile("/proc/self/cmdline");
  if (!cmdline) return argv;
  // Each argument ends with a NUL, the empty ones included.
  std::string_view rest = *cmdline;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    argv.emplace_back(rest.substr(0, end));
    // A last argument with no terminating NUL is kept whole, because substr with npos takes the
    // rest.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return argv;
}

std::optional<std::string> runningExecutable() {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink adds no terminator and cuts long targets silently. A result that fills the whole
  // buffer may be cut, so it is rejected along with errors and an empty result.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

void escapeMarkup(std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (const char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  json = std::move(out);
}

}  // namespace

void RestartConfig::SetRestartCommand(std::string path, std::vector<std::string> args) {
  // The old command is dropped entirely, its program path included.
  RestartCommand.clear();
  RestartCommand.reserve(args.size() + 1);
  RestartCommand.push_back(std::move(path));
  for (auto& arg : args) RestartCommand.push_back(std::move(arg));
}

void RestartConfig::AddExtArgForRestart(std::string arg) {
  // The program path is not an argument, so it is not compared.
  if (RestartCommand.size() > 1 && std::find(RestartCommand.begin() + 1, RestartCommand.end(), arg) != RestartCommand.end()) {
    return;
  }
  RestartCommand.push_back(std::move(arg));
}

RestartConfig BuildRestartConfig(std::string name, std::span<const std::string> argv,
                                 std::span<const std::string> env, const std::optional<std::string>& cwd,
                                 const std::optional<std::string>& executable) {
  RestartConfig config;
  config.AppName = std::move(name);
  if (!argv.empty()) config.RestartCommand.assign(argv.begin(), argv.end());
  // When the executable is unknown, the command stays as argv: empty, or starting with an empty
  // name.
  if (argv.empty() || argv.front().empty()) {
    // Started without a program name (Linux turns an empty argument list into
    // one empty argument): the running program is the best restart command.
    if (executable) {
      // When AbsPath gives nothing, the program path becomes empty.
      const std::string path = utils::AbsPath(*executable, cwd).value_or("");
      if (argv.empty()) {
        config.RestartCommand.push_back(path);
      } else {
        config.RestartCommand.front() = path;
      }
    }
  } else {
    // A relative name such as "./app" is made absolute against cwd.
    config.RestartCommand.front() = utils::AbsPath(argv.front(), cwd).value_or("");
  }
  config.RestartDirectory = cwd.value_or("");
  // Each entry is split at its first '=', so "A=b=c" gives A mapped to "b=c". Entries without '='
  // are skipped. A later duplicate name overwrites the earlier one.
  for (const auto& entry : env) {
    const auto equals = entry.find('=');
    if (equals == std::string::npos) continue;
    config.RestartEnv.insert_or_assign(entry.substr(0, equals), entry.substr(equals + 1));
  }
  return config;
}

RestartConfig CurrentRestartConfig(std::string name, std::span<const std::string> env) {
  return BuildRestartConfig(std::move(name), processArguments(), env, utils::Getwd(), runningExecutable());
}

std::expected<std::string, std::string> EncodeRestartConfig(const RestartConfig& config) {
  try {
    // ordered_json keeps insertion order, which yields the field order the header promises.
    nlohmann::ordered_json json;
    json["AppName"] = config.AppName;
    json["RestartCommand"] = config.RestartCommand;
    // The map iterates in byte order, which the object keeps.
    json["RestartEnv"] = nlohmann::ordered_json::object();
    for (const auto& [name, value] : config.RestartEnv) json["RestartEnv"][name] = value;
    json["RestartDirectory"] = config.RestartDirectory;
    json["LogDetail"] = config.LogDetail;
    // Bytes that are not UTF-8 (possible in the environment) become U+FFFD.
    std::string text = json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    escapeMarkup(text);
    return text;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("encode restart description: ") + e.what());
  }
}

}  // namespace logging
