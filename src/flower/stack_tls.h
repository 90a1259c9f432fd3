#pragma once

// TLS for one stack. The server agent makes a CA of the stack's own, a
// certificate for its node and one for loopback (the client nodes'
// ClientAppIO APIs) with the `openssl` CLI (found on every cluster), then
// throws the CA's key away: nothing can mint another certificate the stack
// trusts. The key is made in node-local private storage and never touches
// the shared home. SuperNodes, the server's SuperExec, its front and the login
// node's proxy all trust only that CA. The files live in the job's directory
// on the shared home, so the other nodes and the control server find them by
// the job's ID.

#include <string>

#include "util/result.h"

namespace corvane::flower {

struct StackTLS {
  std::string caFile;            // the stack's CA certificate: what peers trust
  std::string certFile;          // the server node's certificate
  std::string keyFile;           // and its key
  std::string loopbackCertFile;  // for 127.0.0.1 only: a client node's ClientAppIO API
  std::string loopbackKeyFile;
};

// The files of the stack whose TLS directory is `dir`.
StackTLS StackTLSFiles(const std::string& dir);

// Makes `dir` (0700) and in it a fresh CA, a certificate for `nodeAddress`
// (an IP address or a host name) and 127.0.0.1, where the SuperLink itself
// listens, and the loopback one. `openssl` is the CLI to run; the CA's key
// lives only in a private directory under `scratch` (node-local) meanwhile.
Result<StackTLS> MakeStackTLS(const std::string& dir, const std::string& nodeAddress,
                              const std::string& openssl = "openssl",
                              const std::string& scratch = "/tmp");

// The OpenSSL configuration behind MakeStackTLS: section "ca" for the CA,
// "server" for the node's certificate, "loopback" for 127.0.0.1's.
std::string OpenSSLConfig(const std::string& nodeAddress);

}  // namespace corvane::flower
