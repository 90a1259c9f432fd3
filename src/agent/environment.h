#pragma once

// What a node agent reads from the job's environment.

#include <string>

namespace corvane::agent {

// $HOME, or "" without one.
std::string HomeDir();

// SLURM's job ID, "nojob" outside a job.
std::string JobID();

}  // namespace corvane::agent
