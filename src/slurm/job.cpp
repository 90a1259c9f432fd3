#include "slurm/job.h"

#include <cstdlib>

#include <time.h>

#include <array>
#include <string_view>

namespace corvane::slurm {
namespace {

constexpr std::array<std::string_view, 9> kFinalStates = {"COMPLETED", "FAILED",    "TIMEOUT",
                                                          "CANCELLED", "NODE_FAIL", "OUT_OF_MEMORY",
                                                          "PREEMPTED", "BOOT_FAIL", "DEADLINE"};

// The value of "Key=" in a line of blank-separated words; Reason may hold
// blanks only at the end of the line, which scontrol never prints for it.
std::string Field(std::string_view line, std::string_view key) {
  size_t pos = 0;
  while (pos < line.size()) {
    size_t end = line.find_first_of(" \t\n", pos);
    if (end == std::string_view::npos) end = line.size();
    std::string_view word = line.substr(pos, end - pos);
    if (word.size() > key.size() && word.substr(0, key.size()) == key && word[key.size()] == '=') {
      return std::string(word.substr(key.size() + 1));
    }
    pos = end + 1;
  }
  return "";
}

// Whether a state SLURM names is final. A state may carry a "+" suffix
// (e.g. "COMPLETED+") on some versions.
JobStatus::Kind KindOf(const std::string& state) {
  const std::string_view base = std::string_view(state).substr(0, state.find('+'));
  for (auto f : kFinalStates) {
    if (base == f) return JobStatus::Kind::kEnded;
  }
  return JobStatus::Kind::kActive;
}

}  // namespace

JobStatus ParseJobStatus(const std::string& output, bool failed) {
  JobStatus st;
  if (failed) {
    // scontrol: "slurm_load_jobs error: Invalid job id specified".
    st.kind = output.find("Invalid job id") != std::string::npos ? JobStatus::Kind::kUnknown
                                                                 : JobStatus::Kind::kNoAnswer;
    st.Detail = output;
    return st;
  }
  st.State = Field(output, "JobState");
  if (st.State.empty()) {
    st.Detail = output;
    return st;  // kNoAnswer: not what scontrol prints for a job
  }
  st.Reason = Field(output, "Reason");
  st.ExitCode = Field(output, "ExitCode");
  st.EndTime = Field(output, "EndTime");
  st.NodeList = Field(output, "NodeList");
  // A requeued job keeps its ID; this count is how the server tells its runs apart.
  if (const std::string restarts = Field(output, "Restarts"); !restarts.empty()) {
    st.Restarts = std::strtoll(restarts.c_str(), nullptr, 10);
  }
  st.Name = Field(output, "JobName");
  st.User = Field(output, "UserId");
  st.User = st.User.substr(0, st.User.find('('));
  // "CANCELLED by 0" is printed as JobState=CANCELLED Reason=...
  st.kind = KindOf(st.State);
  return st;
}

JobStatus ParseAccounting(const std::string& output, bool failed) {
  JobStatus st;
  if (failed) {
    st.Detail = output;
    return st;
  }
  // -X: the allocation's own line, which comes first; steps would follow.
  std::string_view line(output);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) {
    st.kind = JobStatus::Kind::kUnknown;
    return st;
  }
  std::vector<std::string> cols;
  for (size_t pos = 0;;) {
    size_t bar = line.find('|', pos);
    cols.emplace_back(line.substr(pos, bar == std::string_view::npos ? bar : bar - pos));
    if (bar == std::string_view::npos) break;
    pos = bar + 1;
  }
  if (cols.size() < 3 || cols[0].empty()) {
    st.Detail = output;
    return st;  // kNoAnswer: not what sacct prints for a job
  }
  // "CANCELLED by 1000": the state is the first word.
  st.State = cols[0].substr(0, cols[0].find(' '));
  st.ExitCode = cols[1];
  st.Reason = cols[2];
  st.kind = KindOf(st.State);
  return st;
}

std::optional<std::chrono::system_clock::time_point> ParseSlurmTime(const std::string& text) {
  struct tm tm {};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  tm.tm_isdst = -1;  // the zone's rule for that day
  const time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

std::vector<std::string> ParseNodeAddresses(const std::string& output) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string::npos) end = output.size();
    std::string_view line(output.data() + pos, end - pos);
    std::string addr = Field(line, "NodeAddr");
    if (addr.empty()) addr = Field(line, "NodeHostName");
    if (!addr.empty()) out.push_back(addr);
    pos = end + 1;
  }
  return out;
}

std::string ParseJobID(const std::string& output) {
  static const std::string kWords[] = {"Submitted", "batch", "job"};
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  size_t lineStart = 0;
  while (lineStart <= output.size()) {
    size_t lineEnd = output.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = output.size();
    std::string_view line(output.data() + lineStart, lineEnd - lineStart);
    size_t pos = 0;
    bool matched = true;
    for (size_t w = 0; w < 3 && matched; ++w) {
      if (w > 0) {
        size_t blanks = pos;
        while (pos < line.size() && isBlank(line[pos])) ++pos;
        if (pos == blanks) matched = false;
      }
      if (matched && line.substr(pos, kWords[w].size()) != kWords[w]) matched = false;
      pos += kWords[w].size();
    }
    if (matched && pos < line.size() && isBlank(line[pos])) {
      while (pos < line.size() && isBlank(line[pos])) ++pos;
      size_t end = pos;
      // Any white space ends the ID, not only blanks: it is used as one word.
      constexpr std::string_view kSpace = " \t\r\v\f";
      while (end < line.size() && kSpace.find(line[end]) == std::string_view::npos) ++end;
      if (end > pos) return std::string(line.substr(pos, end - pos));
    }
    lineStart = lineEnd + 1;
  }
  return "";
}

}  // namespace corvane::slurm
