#pragma once

// The server node's front: a Caddy of the agent's own that listens on the
// node's address at the SuperLink's port, while the SuperLink itself listens
// on loopback. SuperNodes get the Fleet API, the owner (by basic auth) the
// Control API, and nobody the runtime routes.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "util/result.h"

namespace corvane::proxy {

struct FrontConfig {
  std::string listenHost;        // the node's address
  int64_t port = 0;              // listened on there
  std::string upstream;          // the SuperLink, "127.0.0.1:<port>"
  std::string passwordHash;      // bcrypt of the owner's proxy secret
  bool legacyBasicAuth = false;  // Caddy before 2.8
  // TLS on both legs: the front serves `certFile`/`keyFile` and trusts only
  // `caFile` (the stack's CA) for the SuperLink's certificate.
  std::string certFile;
  std::string keyFile;
  std::string caFile;
};

// The front's Caddyfile: no admin endpoint, no certificates of Caddy's own,
// no HTTP/3 (a UDP port nobody needs).
Result<std::string> FrontCaddyfile(const FrontConfig& config);

// Writes the Caddyfile into `dir` (made 0700, and Caddy's own data and
// config homes kept there too, away from the shared HOME) and starts
// `caddyPath` on it. Returns its process ID; the caller waits for its port.
Result<pid_t> StartFront(const std::string& caddyPath, const std::string& dir,
                         const FrontConfig& config);

}  // namespace corvane::proxy
