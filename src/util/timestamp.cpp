#include "util/timestamp.h"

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

std::string Timestamp::RFC3339Nano() const { return Format(true); }
std::string Timestamp::RFC3339() const { return Format(false); }

std::string Timestamp::Format(bool with_fraction) const {
  if (zero_) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(tp_.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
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
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

}  // namespace corvane
