#include "agent/environment.h"

#include <cerrno>
#include <cstdlib>

namespace corvane::agent {

int64_t getEnvInt(const char* key, int64_t defaultVal) {
  const char* v = std::getenv(key);
  if (v == nullptr || *v == '\0') return defaultVal;
  const char* p = v;
  if (*p == '+' || *p == '-') ++p;
  if (*p == '\0') return defaultVal;
  for (const char* q = p; *q; ++q) {
    if (*q < '0' || *q > '9') return defaultVal;
  }
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  if (errno == ERANGE || *end != '\0') return defaultVal;
  return static_cast<int64_t>(n);
}

std::string HomeDir() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

std::string JobID() {
  const char* job = std::getenv("SLURM_JOB_ID");
  return job && *job ? job : "nojob";
}

}  // namespace corvane::agent
