#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// A wall-clock instant, or the zero instant (year 1, "unset").
class Timestamp {
 public:
  Timestamp() = default;  // the zero instant
  static Timestamp Now();
  static Timestamp FromTimePoint(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return zero_; }
  std::chrono::system_clock::time_point time_point() const { return tp_; }

  // RFC 3339 in the local zone, fraction up to nine digits with trailing
  // zeros dropped; "Z" for a zero offset; "0001-01-01T00:00:00Z" when zero.
  std::string RFC3339Nano() const;
  // Whole seconds only.
  std::string RFC3339() const;
  // Reads what RFC3339Nano writes ("Z" or a +hh:mm offset, any fraction up to
  // nine digits); "0001-01-01T00:00:00Z" gives the zero instant.
  static std::optional<Timestamp> Parse(const std::string& text);

 private:
  std::string Format(bool with_fraction) const;
  bool zero_ = true;
  std::chrono::system_clock::time_point tp_{};
};

// A span written as a count and a unit: "90s", "10m", "2h", "1d", or bare
// seconds ("600"), with at most nine digits; nullopt for anything else.
std::optional<std::chrono::seconds> ParseDuration(std::string_view text);

}  // namespace corvane
