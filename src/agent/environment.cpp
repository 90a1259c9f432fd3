#include "agent/environment.h"

#include <cstdlib>

namespace corvane::agent {

std::string HomeDir() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

std::string JobID() {
  const char* job = std::getenv("SLURM_JOB_ID");
  return job && *job ? job : "nojob";
}

}  // namespace corvane::agent
