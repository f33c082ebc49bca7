/*
 * Formats benchmark figures as Markdown table rows and counts the targets that are missed. section
 * and note end the current table by clearing headerShown_, so the next figure prints a fresh
 * header. median and percentile compute the figures from copied samples.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zat::bench {

namespace {

std::string number(double v) {
  char buf[64];
  // Magnitudes of 100 or more and whole numbers print without decimals: 123.4 gives "123", 2.0
  // gives "2", 1.234 gives "1.23".
  if (std::fabs(v) >= 100 || v == std::floor(v)) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f", v);
  }
  return buf;
}

}  // namespace

bool Goal::met(double v) const {
  switch (kind) {
    case Kind::None:
      return true;
    case Kind::AtLeast:
      return v >= limit;
    case Kind::AtMost:
      return v <= limit;
  }
  return true;
}

std::string Goal::text() const {
  switch (kind) {
    case Kind::None:
      return "";
    case Kind::AtLeast:
      return ">= " + number(limit);
    case Kind::AtMost:
      return "<= " + number(limit);
  }
  return "";
}

void Report::section(const std::string& title) {
  out_ << "\n### " << title << "\n\n";
  headerShown_ = false;
}

void Report::header() {
  if (headerShown_) return;
  out_ << "| Figure | Daemon | Reference | Ratio | Target | |\n|---|---|---|---|---|---|\n";
  headerShown_ = true;
}

void Report::ratio(const std::string& name, double daemon, double reference, const std::string& unit, Goal goal,
                   std::optional<double> paired) {
  header();
  // With no paired value and a zero reference, the ratio is 0 and the goal counts as not met.
  const double r = paired ? *paired : reference != 0 ? daemon / reference : 0;
  const bool ok = (paired || reference != 0) && goal.met(r);
  // A missed figure adds to the count only when it has a goal; a figure with no goal is never
  // counted as missed.
  if (!ok && goal.kind != Goal::Kind::None) ++missed_;
  out_ << "| " << name << " | " << number(daemon) << " " << unit << " | " << number(reference) << " " << unit
       << " | " << number(r) << " | " << goal.text() << " | "
       << (goal.kind == Goal::Kind::None ? "" : ok ? "met" : "MISSED") << " |\n";
  out_.flush();
}

void Report::value(const std::string& name, double v, const std::string& unit, Goal goal) {
  header();
  const bool ok = goal.met(v);
  if (!ok) ++missed_;
  out_ << "| " << name << " | " << number(v) << " " << unit << " | | | " << goal.text() << " | "
       << (goal.kind == Goal::Kind::None ? "" : ok ? "met" : "MISSED") << " |\n";
  out_.flush();
}

void Report::note(const std::string& text) {
  // A blank line closes the table before the text.
  if (headerShown_) out_ << "\n";
  headerShown_ = false;
  out_ << text << "\n";
  out_.flush();
}

void Report::failure(const std::string& what, const std::string& why) {
  ++missed_;
  note("**" + what + " could not be measured:** " + why);
}

double median(std::vector<double> v) { return percentile(std::move(v), 50); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank: the smallest value with at least p% of the samples at or below it.
  auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  // Example: with 5 samples, p=99 gives rank ceil(4.95)=5, the largest value; with 4 samples, p=50
  // gives rank 2, the lower middle value. The clamp maps p=0 to the smallest value.
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

}  // namespace zat::bench
