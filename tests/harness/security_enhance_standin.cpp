#include "security_enhance_standin.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

namespace zat::test {
namespace {

// Reply breaks out to the final return, which also covers any value not listed.
const char* statusModeText(StatusMode m) {
  switch (m) {
    case StatusMode::Fail: return "fail";
    case StatusMode::WrongShapeInt: return "wrong-shape-int";
    case StatusMode::WrongShapeTwoStrings: return "wrong-shape-two-strings";
    case StatusMode::Hold: return "hold";
    case StatusMode::Reply: break;
  }
  return "reply";
}

const char* seUserModeText(SEUserMode m) {
  switch (m) {
    case SEUserMode::Fail: return "fail";
    case SEUserMode::OneString: return "one-string";
    case SEUserMode::Hold: return "hold";
    case SEUserMode::Reply: break;
  }
  return "reply";
}

}  // namespace

// The default SE user is stored as a two-element array of user and level, the same shape mapUser
// stores.
SecurityEnhanceStandIn::SecurityEnhanceStandIn(std::string busAddress)
    : busAddress_(std::move(busAddress)),
      control_({{"statusMode", "reply"},
                {"statusText", "close"},
                {"seUserMode", "reply"},
                {"seUsers", nlohmann::json::object()},
                {"defaultSEUser", {"user_u", "s0"}}}) {
  writeControl();
  // The call log starts empty, so records() finds nothing before the first call.
  writeText(dir_ / "calls.jsonl", "");
}

SecurityEnhanceStandIn::~SecurityEnhanceStandIn() { stop(); }

std::expected<void, std::string> SecurityEnhanceStandIn::start(Deadline ready) {
  if (process_) return {};
  DaemonOptions o;
  o.program = ZAT_SE_STANDIN_PATH;
  o.args = {dir_.path().string()};
  o.busAddress = busAddress_;
  auto p = DaemonProcess::start(std::move(o));
  if (!p) return std::unexpected(p.error());
  // On failure the DaemonProcess goes out of scope, which stops the child, and process_ stays
  // null.
  if (auto named = (*p)->waitForName(kSEBusName, ready); !named) return named;
  process_ = std::move(*p);
  return {};
}

void SecurityEnhanceStandIn::stop() {
  if (!process_) return;
  // Held calls are answered before the process is stopped.
  releaseHeld();
  process_.reset();
}

void SecurityEnhanceStandIn::writeControl() {
  // Written aside and renamed, so the stand-in never reads half a file.
  auto tmp = dir_ / "control.json.new";
  writeText(tmp, control_.dump());
  std::error_code ec;
  // The rename replaces control.json in one step. Its error is ignored.
  std::filesystem::rename(tmp, dir_ / "control.json", ec);
}

void SecurityEnhanceStandIn::setStatus(const std::string& text) {
  // Setting a text also leaves any other status mode, so the text is what gets answered.
  control_["statusMode"] = "reply";
  control_["statusText"] = text;
  writeControl();
}

void SecurityEnhanceStandIn::setStatusMode(StatusMode mode) {
  control_["statusMode"] = statusModeText(mode);
  writeControl();
}

void SecurityEnhanceStandIn::setSEUserMode(SEUserMode mode) {
  control_["seUserMode"] = seUserModeText(mode);
  writeControl();
}

void SecurityEnhanceStandIn::mapUser(const std::string& login, const std::string& seuser,
                                     const std::string& level) {
  // Mapping the same login again replaces its entry.
  control_["seUsers"][login] = {seuser, level};
  writeControl();
}

void SecurityEnhanceStandIn::setDefaultSEUser(const std::string& seuser, const std::string& level) {
  control_["defaultSEUser"] = {seuser, level};
  writeControl();
}

void SecurityEnhanceStandIn::releaseHeld() {
  // O_NONBLOCK keeps the open from waiting. If the file cannot be opened, the call returns without
  // effect.
  int fd = ::open((dir_ / "release").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, "r", 1);
  ::close(fd);
}

std::vector<nlohmann::json> SecurityEnhanceStandIn::records() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(readText(dir_ / "calls.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    // Parsing without exceptions lets malformed lines be skipped instead of throwing.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

size_t SecurityEnhanceStandIn::calls(const std::string& member) const {
  size_t n = 0;
  // The comparison adds 1 or 0. A record without a member reads as "" and never matches a real
  // member name.
  for (const auto& r : records()) n += r.value("member", "") == member;
  return n;
}

std::vector<std::string> SecurityEnhanceStandIn::askedLogins() const {
  std::vector<std::string> out;
  for (const auto& r : records())
    if (r.value("member", "") == "GetSEUserByName") out.push_back(r.value("login", ""));
  return out;
}

bool SecurityEnhanceStandIn::waitForCalls(const std::string& member, size_t count,
                                          Deadline deadline) const {
  // The log is re-read on every poll, so calls that arrive during the wait are counted.
  return pollUntil(deadline, [&] { return calls(member) >= count; });
}

}  // namespace zat::test
