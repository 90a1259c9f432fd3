/*
 * Collects counters and histograms under one mutex and writes them as Prometheus text. Describe
 * has to come before the first Inc or Observe of a name, because a name joins the render order
 * only when Describe creates its family. Observe counts a value in one bucket, and Render turns
 * those counts into the running totals the format wants. StatusCounts stays outside the lock with
 * its own atomics.
 */
#include "util/metrics.h"

#include <fmt/format.h>

namespace corvane {
namespace {

// Upper bounds in seconds. They must stay ascending: Observe stops at the first bound that fits
// and Render adds up from the left.
constexpr double kBuckets[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

// `extra` is a finished pair such as le="0.5" and is appended unquoted. With no labels and no
// extra the braces go too.
std::string LabelText(const MetricLabels& labels, const std::string& extra = "") {
  std::string out;
  for (const auto& [k, v] : labels) {
    out += (out.empty() ? "" : ",") + k + "=" + Metrics::Quote(v);
  }
  if (!extra.empty()) out += (out.empty() ? "" : ",") + extra;
  return out.empty() ? "" : "{" + out + "}";
}

// Prometheus reads Go's float syntax; whole numbers are written as such.
std::string Number(double v) {
  if (v == static_cast<double>(static_cast<int64_t>(v))) {
    return std::to_string(static_cast<int64_t>(v));
  }
  return fmt::format("{}", v);
}

}  // namespace

// Each counter is loaded on its own, so counts added during the loop may or may not show.
std::vector<std::pair<int, uint64_t>> StatusCounts::Seen() const {
  std::vector<std::pair<int, uint64_t>> out;
  for (size_t i = 0; i < counts_.size(); ++i) {
    uint64_t n = counts_[i].load(kRelaxed);
    if (n > 0) out.emplace_back(static_cast<int>(i), n);
  }
  return out;
}

std::string Metrics::Quote(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void Metrics::Describe(const std::string& name, const std::string& type, const std::string& help) {
  std::lock_guard lock(mu_);
  auto [it, added] = families_.try_emplace(name);
  it->second.type = type;
  it->second.help = help;
  if (added) order_.push_back(name);
}

// The label vector is the map key, so the same labels in another order make a second series.
void Metrics::Inc(const std::string& name, const MetricLabels& labels, uint64_t n) {
  std::lock_guard lock(mu_);
  families_[name].counters[labels] += n;
}

void Metrics::Observe(const std::string& name, const MetricLabels& labels, double value) {
  std::lock_guard lock(mu_);
  Histogram& h = families_[name].histograms[labels];
  if (h.buckets.empty()) h.buckets.assign(std::size(kBuckets), 0);
  for (size_t i = 0; i < std::size(kBuckets); ++i) {
    // 0.03 lands in the 0.05 bucket alone. A value above 60 fits none and shows only in count and
    // sum.
    if (value <= kBuckets[i]) {
      ++h.buckets[i];
      break;
    }
  }
  ++h.count;
  h.sum += value;
}

std::string Metrics::Render(const std::vector<MetricSample>& extra) const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const std::string& name : order_) {
    const Family& f = families_.at(name);
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, f.help, name, f.type);
    for (const auto& [labels, n] : f.counters) {
      out += fmt::format("{}{} {}\n", name, LabelText(labels), n);
    }
    for (const auto& [labels, h] : f.histograms) {
      uint64_t cumulative = 0;
      for (size_t i = 0; i < h.buckets.size(); ++i) {
        cumulative += h.buckets[i];
        out += fmt::format("{}_bucket{} {}\n", name,
                           LabelText(labels, "le=" + Quote(Number(kBuckets[i]))), cumulative);
      }
      // The total count serves as the +Inf bucket, which takes in values beyond the last bound.
      out += fmt::format("{}_bucket{} {}\n", name, LabelText(labels, "le=\"+Inf\""), h.count);
      out += fmt::format("{}_sum{} {}\n", name, LabelText(labels), Number(h.sum));
      out += fmt::format("{}_count{} {}\n", name, LabelText(labels), h.count);
    }
    // A sample is written only under a described family of the same name.
    for (const MetricSample& s : extra) {
      if (s.name == name)
        out += fmt::format("{}{} {}\n", name, LabelText(s.labels), Number(s.value));
    }
  }
  return out;
}

}  // namespace corvane
