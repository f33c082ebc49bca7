// The benchmark's findings, printed as a Markdown table so that a run can be
// pasted into the README: each figure with its reference, their ratio, and
// the target it is held to. Used by one thread.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace zat::bench {

struct Goal {
  enum class Kind { None, AtLeast, AtMost } kind = Kind::None;
  double limit = 0;
  static Goal none() { return {}; }
  static Goal atLeast(double v) { return {Kind::AtLeast, v}; }
  static Goal atMost(double v) { return {Kind::AtMost, v}; }
  bool met(double v) const;
  std::string text() const;
};

class Report {
 public:
  explicit Report(std::ostream& out) : out_(out) {}

  void section(const std::string& title);
  // A figure of the daemon against a reference; the goal applies to their
  // ratio: daemon / reference, or `paired` when given (the median of the
  // ratios of measurements taken back to back, which a drifting load on the
  // machine disturbs less than the ratio of the two medians).
  void ratio(const std::string& name, double daemon, double reference, const std::string& unit, Goal goal,
             std::optional<double> paired = std::nullopt);
  // A figure held to an absolute goal (or none).
  void value(const std::string& name, double v, const std::string& unit, Goal goal = Goal::none());
  void note(const std::string& text);
  // A run that could not be made counts as a missed target.
  void failure(const std::string& what, const std::string& why);

  bool allMet() const { return missed_ == 0; }
  int missed() const { return missed_; }

 private:
  void header();
  std::ostream& out_;
  bool headerShown_ = false;
  int missed_ = 0;
};

double median(std::vector<double> v);
double percentile(std::vector<double> v, double p);

}  // namespace zat::bench
