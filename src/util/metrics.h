#pragma once

// Numbers for a Prometheus scraper: counters and histograms keyed by name
// and labels, written in Prometheus' text format. Recording takes a short
// lock; the hot paths keep their own atomics and hand them in at render.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

// Label names and values, in the order they are written.
using MetricLabels = std::vector<std::pair<std::string, std::string>>;

// One sample a caller computes at render time (a gauge, or a counter kept
// elsewhere).
struct MetricSample {
  std::string name;
  MetricLabels labels;
  double value = 0;
};

// Counts per HTTP status code without a lock: one per route.
class StatusCounts {
 public:
  void Add(int status) {
    if (status >= 100 && status < 600) counts_[static_cast<size_t>(status)].fetch_add(1, kRelaxed);
  }
  // (status, count) for every status seen.
  std::vector<std::pair<int, uint64_t>> Seen() const;

 private:
  static constexpr auto kRelaxed = std::memory_order_relaxed;
  std::array<std::atomic<uint64_t>, 600> counts_{};
};

class Metrics {
 public:
  // What a family is; families are written in the order described.
  void Describe(const std::string& name, const std::string& type, const std::string& help);
  void Inc(const std::string& name, const MetricLabels& labels, uint64_t n = 1);
  // For histograms: seconds, into buckets from 5 ms to 60 s.
  void Observe(const std::string& name, const MetricLabels& labels, double value);

  // Every family described, with the recorded series and `extra` samples.
  std::string Render(const std::vector<MetricSample>& extra) const;

  // A label value as the text format quotes it.
  static std::string Quote(const std::string& value);

 private:
  struct Histogram {
    std::vector<uint64_t> buckets;  // cumulative at render, per bucket here
    uint64_t count = 0;
    double sum = 0;
  };
  struct Family {
    std::string type, help;
    std::map<MetricLabels, uint64_t> counters;
    std::map<MetricLabels, Histogram> histograms;
  };
  mutable std::mutex mu_;
  std::vector<std::string> order_;          // guarded by mu_
  std::map<std::string, Family> families_;  // guarded by mu_
};

}  // namespace corvane
