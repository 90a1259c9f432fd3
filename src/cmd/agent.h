#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/client.h"
#include "util/logger.h"
#include "util/result.h"

namespace corvane::cmd {

// The environment variable `key` read as a decimal integer (optional sign,
// digits only, within 64 bits); `defaultVal` when unset, empty or not such.
int64_t getEnvInt(const char* key, int64_t defaultVal);

// $HOME, empty when unset (the Flower paths then begin with "/.corvane/").
std::string homeDir();

// "<home>/.corvane/venv/flowerai-env/bin/<name>".
std::string flowerBin(const std::string& name);

// Starts a Flower executable detached, stdio on /dev/null, with the venv's
// bin first on PATH (Flower starts its app processes by bare name), Flower's
// phone-home features off and a Flower home of its own per job and node.
Result<pid_t> startFlowerProcess(const std::string& path, const std::vector<std::string>& args,
                                 const std::string& nodeID);

// The control server client of an agent, with the API token when one exists.
Result<APIClient> agentClient(const std::string& apiServerURL);

// POSTs a registration and expects 200.
Status postRegistration(const APIClient& client, const std::string& path,
                        const json::Value& body);

// Blocks until SIGTERM, SIGINT or SIGHUP, then stops the Flower processes the
// agent started (they would retry for ever without their peers) and exits.
[[noreturn]] void blockUntilKilled(const std::vector<pid_t>& children);

}  // namespace corvane::cmd
