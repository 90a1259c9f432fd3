#pragma once

#include <string>
#include <vector>

#include "api/wire.h"
#include "util/result.h"

namespace corvane {

// The sbatch options a spin request asks for beyond the node layout, each as
// "--name=value" (a bare "--exclusive"), in the order the job script writes
// them. Options not given are left out: sbatch's own defaults then apply.
std::vector<std::string> SbatchOptions(const SpinRequest& req);

// The SBATCH_* variables sbatch must not see when it submits the job script
// for `req`: sbatch lets its input environment win over #SBATCH lines, so a
// site default such as SBATCH_PARTITION would silently replace the partition
// the request names, or SBATCH_OUTPUT the log file `corvane logs` reads. Each
// is a bare name, to be removed from sbatch's environment; the variables of
// options the request leaves out stay, and act as the defaults they are.
std::vector<std::string> ShadowingSbatchVariables(const SpinRequest& req);

// Refuses a request whose option values could not stand unquoted in an
// #SBATCH line: a blank or control character would end the value or, as a
// newline, start a directive of the caller's choosing.
Status CheckSbatchValues(const SpinRequest& req);

}  // namespace corvane
