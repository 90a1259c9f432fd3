#pragma once

// What a node agent reads from the job's environment.

#include <cstdint>
#include <string>

namespace corvane::agent {

// The environment variable `key` read as a decimal integer (optional sign,
// digits only, within 64 bits); `defaultVal` when unset, empty or not such.
int64_t getEnvInt(const char* key, int64_t defaultVal);

// $HOME, or "" without one.
std::string HomeDir();

// SLURM's job ID, "nojob" outside a job.
std::string JobID();

}  // namespace corvane::agent
