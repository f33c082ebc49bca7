// Command-line options of the daemon: -h and -logLevel, with the classic
// single-dash flag syntax (two dashes accepted, values after "=" or as the
// next argument, parsing stops at the first non-option or after "--").
// Thread use: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dac_audit {

struct Options {
  bool help = false;
  int64_t logLevel = 4;
};

struct ParseOutcome {
  enum class Kind { Run, ShowHelp, Error } kind = Kind::Run;
  Options options;
  std::string error;  // the one error line (Kind::Error)
};

ParseOutcome ParseOptions(const std::vector<std::string>& args);

// The option list printed by -h and after a parsing error.
std::string OptionList();

}  // namespace dac_audit
