#pragma once

// The login node's Caddy, in front of the stack's Control API: started by
// `corvane start` with its access rules and its one port.

#include <string>

#include "setup/login_tls.h"
#include "util/logger.h"
#include "util/result.h"

namespace corvane::server {

// Starts the proxy on `proxyHost`:`proxyPort` with the login node's
// certificate. A proxy that cannot be set up or started is a warning: the
// server runs without it. The error is for a port held by someone else,
// where the proxy must not be taken to run: it would receive the owner's
// flwr calls.
Status StartLoginProxy(const Logger& logger, const std::string& proxyHost, int proxyPort,
                       const setup::LoginTLS& tls);

}  // namespace corvane::server
