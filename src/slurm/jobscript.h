#pragma once

#include <string>

#include "api/wire.h"
#include "util/result.h"

namespace corvane {

// The batch script that runs one server agent and req.NumNodes client agents,
// which call the control server at http://<apiHost>:<apiPort>.
Result<std::string> createFlowerStackScript(const SpinRequest& req, const std::string& apiHost,
                                            const std::string& apiPort);

// The host the compute nodes should call: a wildcard listen address means
// "this machine", which on a compute node would mean the node itself.
std::string apiHostForJobs(const std::string& listenHost);

}  // namespace corvane
