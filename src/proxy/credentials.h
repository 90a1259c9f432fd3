#pragma once

// Who may use the login node's proxy to a stack's Control API: the stack's
// owner, by HTTP basic auth with a secret of theirs that only they can read.

#include <string>

#include "util/result.h"

namespace corvane::proxy {

// The user name of the credentials; `flwr` sends it with the secret.
inline constexpr const char* kProxyUser = "corvane";

// The owner's secret in ProxySecretFilePath(): one line, hex only, 0600 in
// a 0700 directory; made from the kernel's random source when missing.
Result<std::string> EnsureProxySecret();

// bcrypt's lowest cost: the secret is 256 random bits, so rounds add no
// strength, while each wrong password costs Caddy a hash of this cost.
inline constexpr int kProxySecretHashCost = 4;

// The bcrypt hash of the secret in `secretFile`, for Caddy's basic auth.
Result<std::string> HashProxySecret(const std::string& secretFile);

// The Caddy minor version of a `caddy version` line ("v2.11.9 h1:..." is
// 11, Debian's "2.6.2" is 6), or -1 when the line is not one of Caddy 2.
int CaddyMinorVersion(const std::string& versionLine);

// The Caddy at `caddyPath` predates 2.8, which renamed "basicauth" to
// "basic_auth"; asks it for its version.
Result<bool> CaddyWantsLegacyBasicAuth(const std::string& caddyPath);

}  // namespace corvane::proxy
