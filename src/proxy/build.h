#pragma once

// Building Caddy from source: xcaddy into the bin directory, then
// `xcaddy build` straight to bin/caddy.

#include "util/logger.h"
#include "util/result.h"

namespace corvane::proxy {

// Keeps a bin/caddy that answers `caddy version`; builds one otherwise.
Status InstallCaddy(const Logger& logger);

}  // namespace corvane::proxy
