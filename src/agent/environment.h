#pragma once

// What a node agent reads from the job's environment.

#include <string>

namespace corvane::agent {

// $HOME, or "" without one.
std::string HomeDir();

// SLURM's job ID, "nojob" outside a job.
std::string JobID();

// The job of the stack the agent joins: the stack's own job for a SuperNode
// added to it in a job of its own, else JobID().
std::string StackJobID();

// JobID() when it differs from StackJobID(), else "": what the agent's
// registration and heartbeats say of its job.
std::string AddedJobID();

}  // namespace corvane::agent
