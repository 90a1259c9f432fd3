#pragma once

// Probes of local TCP ports: is one free to listen on, does one accept.

#include <string>

#include "util/result.h"

namespace corvane {

// Ok when a listener could bind the IPv4 `host`:`port` now; an error naming
// what holds it (EADDRINUSE) or why the probe failed.
Status CheckPortFree(const std::string& host, int port);

// Something accepts TCP connections at the IPv4 `host`:`port`.
bool PortAccepts(const std::string& host, int port);

}  // namespace corvane
