/*
 * Prepares basic auth for the login proxy: keeps the owner's secret on disk, hashes it with bcrypt
 * for the Caddyfile, and runs the Caddy binary to learn which directive spelling it takes.
 */
#include "proxy/credentials.h"

#include <cstdio>

#include <fmt/format.h>

#include "home/paths.h"
#include "util/process.h"
#include "util/secret.h"

namespace corvane::proxy {

Result<std::string> EnsureProxySecret() {
  auto path = home::ProxySecretFilePath();
  if (!path.ok()) return path.error();
  auto secret = EnsureSecretFile(path.value());
  if (!secret.ok()) return Error::Wrap("failed to set up the proxy secret", secret.error());
  return secret;
}

Result<std::string> HashProxySecret(const std::string& secretFile) {
  auto secret = ReadSecretFile(secretFile);
  if (!secret.ok()) return Error::Wrap("failed to hash the proxy secret", secret.error());
  auto hash = BcryptHash(secret.value(), kProxySecretHashCost);
  if (!hash.ok()) return Error::Wrap("failed to hash the proxy secret", hash.error());
  return hash;
}

int CaddyMinorVersion(const std::string& versionLine) {
  int major = 0, minor = 0;
  // Release builds say "v2.11.9 h1:...", Debian's says "2.6.2".
  const char* at = versionLine.c_str();
  if (*at == 'v') ++at;
  // Parsing stops after the minor number, so the patch level and any hash behind it are ignored;
  // text before the first digit fails the match.
  if (std::sscanf(at, "%d.%d", &major, &minor) != 2 || major != 2) return -1;
  return minor;
}

Result<bool> CaddyWantsLegacyBasicAuth(const std::string& caddyPath) {
  process::Options options;
  // Parsing starts at the first character, so stderr text mixed in ahead of the version would make
  // it unreadable.
  options.output = process::Output::kStdoutOnly;
  process::Completed done;
  if (Status st = process::Run(caddyPath, {"version"}, options, &done); !st.ok()) {
    return Error::Wrap("failed to ask Caddy its version", st.error());
  }
  int minor = CaddyMinorVersion(done.output);
  // Must come before the comparison below: -1 is less than 8 and would pass for a legacy Caddy.
  if (minor < 0) return Error(fmt::format("unknown Caddy version \"{}\"", done.output));
  return minor < 8;
}

}  // namespace corvane::proxy
