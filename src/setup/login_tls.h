#pragma once

// TLS for the login node: a CA of this home's own and one certificate, for the
// login node's names and addresses, that the control API and the Caddy proxy
// present. The clients, the node agents and `flwr` trust that CA alone, so a
// stranger who holds the server's or the proxy's address cannot prove himself
// and never sees a token or a password. The CA's key is thrown away once the
// certificate is made: nothing can mint another certificate they trust.

#include <string>
#include <vector>

#include "util/result.h"

namespace corvane::setup {

struct LoginTLS {
  std::string caFile;    // what clients pin
  std::string certFile;  // the server's certificate
  std::string keyFile;   // and its key (0600)
};

// The names the certificate is for: this host's names and addresses,
// localhost, 127.0.0.1 and ::1, and `extra` (e.g. a --host or --proxy-host),
// each once; what could not stand in a certificate is left out.
std::vector<std::string> LoginNames(const std::vector<std::string>& extra = {});

// The OpenSSL configuration behind MakeLoginTLS: section "ca" for the CA,
// "server" for the certificate of `names`.
std::string LoginOpenSSLConfig(const std::vector<std::string>& names);

// Makes `dir` (0700) and in it a fresh CA and a certificate for `names`,
// files 0600. `openssl` is the CLI to run.
Result<LoginTLS> MakeLoginTLS(const std::string& dir, const std::vector<std::string>& names,
                              const std::string& openssl = "openssl");

// The files in `dir`, made anew when one is missing, the certificate ends
// within 30 days, or it does not name every one of `names`. `made` says
// whether they were.
Result<LoginTLS> EnsureLoginTLSIn(const std::string& dir, const std::vector<std::string>& names,
                                  bool* made = nullptr, const std::string& openssl = "openssl");

// The same for this home's config/tls and LoginNames(extra).
Result<LoginTLS> EnsureLoginTLS(const std::vector<std::string>& extra = {}, bool* made = nullptr);

}  // namespace corvane::setup
