#pragma once

// SuperNode keys. With SuperNode authentication on, the SuperLink lets in
// only SuperNodes whose public key the owner registered through the Control
// API. Each client agent makes a fresh key pair for its node and registers
// it with the owner's credentials (flower/control_api), before its SuperNode
// first knocks.

#include <cstdint>
#include <string>

#include "util/result.h"

namespace corvane::flower {

struct SuperNodeKey {
  std::string privateFile;  // OpenSSH format, 0600: what the SuperNode signs with
  std::string publicFile;   // what is registered
};

// Makes a P-384 key pair at `path` and `path`.pub with `ssh-keygen`, the
// format Flower reads.
Result<SuperNodeKey> MakeSuperNodeKey(const std::string& path,
                                      const std::string& sshKeygen = "ssh-keygen");

// Where and as whom the agent reaches the stack's Control API.
struct ControlConnection {
  std::string host;    // the server node's address
  int64_t port = 0;    // its front's port
  std::string user;    // basic credentials the front checks
  std::string secret;  // never printed, never on a command line
  std::string caFile;  // the stack's CA
};

}  // namespace corvane::flower
