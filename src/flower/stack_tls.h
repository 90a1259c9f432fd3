#pragma once

// TLS for one stack. The server agent makes a CA of the stack's own and a
// certificate for its node with the `openssl` CLI (found on every cluster),
// then throws the CA's key away: nothing can mint another certificate the
// stack trusts. SuperNodes, the server's SuperExec, its front and the login
// node's proxy all trust only that CA. The files live in the job's directory
// on the shared home, so the other nodes and the control server find them by
// the job's ID.

#include <string>

#include "util/result.h"

namespace corvane::flower {

struct StackTLS {
  std::string caFile;    // the stack's CA certificate: what peers trust
  std::string certFile;  // the server node's certificate
  std::string keyFile;   // and its key
};

// The files of the stack whose TLS directory is `dir`.
StackTLS StackTLSFiles(const std::string& dir);

// Makes `dir` (0700) and in it a fresh CA and a certificate for `nodeAddress`
// (an IP address or a host name) and 127.0.0.1, where the SuperLink itself
// listens. `openssl` is the CLI to run.
Result<StackTLS> MakeStackTLS(const std::string& dir, const std::string& nodeAddress,
                              const std::string& openssl = "openssl");

// The OpenSSL configuration behind MakeStackTLS: section "ca" for the CA,
// "server" for the node's certificate.
std::string OpenSSLConfig(const std::string& nodeAddress);

}  // namespace corvane::flower
