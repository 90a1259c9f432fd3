/*
 * Looks variables up afresh on each call and answers a missing one with a fallback, not an error.
 */
#include "agent/environment.h"

#include <cstdlib>

#include "api/wire.h"

namespace corvane::agent {

std::string HomeDir() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

std::string JobID() {
  const char* job = std::getenv("SLURM_JOB_ID");
  return job && *job ? job : "nojob";
}

std::string StackJobID() {
  const char* stack = std::getenv(api::kStackJobVariable);
  return stack && *stack ? stack : JobID();
}

std::string AddedJobID() {
  const std::string own = JobID();
  // An unset stack variable compares equal too, giving "".
  return own == StackJobID() ? "" : own;
}

}  // namespace corvane::agent
