/*
 * Converts wall-clock instants to and from RFC 3339 text and reads short duration strings. Parse
 * turns the written fields and an offset into UTC seconds, while Format goes the other way through
 * the machine's local zone; both treat the year 1 text as the zero instant, carried by the zero_
 * flag and not by tp_. ParseDuration stands alone.
 */
#include "util/timestamp.h"

#include <cctype>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace corvane {

Timestamp Timestamp::Now() { return FromTimePoint(std::chrono::system_clock::now()); }

Timestamp Timestamp::FromTimePoint(std::chrono::system_clock::time_point tp) {
  Timestamp t;
  t.zero_ = false;
  t.tp_ = tp;
  return t;
}

std::optional<Timestamp> Timestamp::Parse(const std::string& text) {
  if (text == "0001-01-01T00:00:00Z") return Timestamp();
  int y, mo, d, h, mi, s, n = 0;
  // The widths are upper limits, so a month written "1" would also match; n, the count of
  // characters consumed, must be 19, which rejects such shortened fields.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6 ||
      n != 19) {
    return std::nullopt;
  }
  size_t pos = 19;
  long long nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      if (++digits > 9) return std::nullopt;
      nanos = nanos * 10 + (text[pos++] - '0');
    }
    if (digits == 0) return std::nullopt;
    // Scales to nanoseconds: ".25" gives 25 after two digits, and seven more steps make it
    // 250000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  long offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') &&
             text[pos + 3] == ':') {
    int oh, om;
    if (std::sscanf(text.c_str() + pos + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    offset = (oh * 3600L + om * 60L) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // 12:00 at +02:00 is 10:00 UTC, so the offset of 7200 seconds is subtracted.
  time_t secs = timegm(&tm) - offset;
  using namespace std::chrono;
  return FromTimePoint(system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos))));
}

std::string Timestamp::RFC3339Nano() const { return Format(true); }
std::string Timestamp::RFC3339() const { return Format(false); }

std::string Timestamp::Format(bool with_fraction) const {
  if (zero_) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(tp_.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so an instant before 1970 can have a negative remainder: -1 ns
  // gives 0 and -1, turned here into second -1 and 999999999 ns.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm;
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (with_fraction && frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off before dividing: -12600 prints as "-03:30".
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

std::optional<std::chrono::seconds> ParseDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t unit = 1;
  switch (text.back()) {
    case 's':
      unit = 1;
      text.remove_suffix(1);
      break;
    case 'm':
      unit = 60;
      text.remove_suffix(1);
      break;
    case 'h':
      unit = 3600;
      text.remove_suffix(1);
      break;
    case 'd':
      unit = 86400;
      text.remove_suffix(1);
      break;
    default:
      break;
  }
  // Nine digits keep n * unit in range: 999999999 days is about 8.6e13 seconds. A lone unit such
  // as "s" is empty by now and is refused.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n == 0) return std::nullopt;  // nine digits of days still fit
  return std::chrono::seconds(n * unit);
}

}  // namespace corvane
