// The Caddyfile on disk: read, edited as text, written, and Caddy reloaded.
#include "proxy/routes.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "home/paths.h"
#include "proxy/caddyfile.h"
#include "proxy/credentials.h"
#include "util/file.h"

namespace corvane::proxy {
namespace {

// A unix socket address holds at most this many bytes of path.
constexpr size_t kMaxSocketPath = 107;

}  // namespace

// Two paths: an existing file goes through Edit, which changes only its admin line and reloads a
// running Caddy; a missing one is written whole and nothing is reloaded. Both prepare the socket
// directory first, since the text written has to name the socket's path.
Status ProxyRoutes::CreateDefaultCaddyfile() {
  auto file = caddy_.CaddyfilePath();
  if (!file.ok()) return file.error();
  const std::string& path = file.value();

  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    logger_.Info("Caddyfile already exists at: {}", path);
    // Whatever the file said, the admin API is the private socket's only.
    auto socketPath = caddy_.PrepareAdminSocketDir();
    if (!socketPath.ok()) {
      return Error::Wrap("failed to prepare Caddy admin socket", socketPath.error());
    }
    return Edit(
        [&](std::string_view text) {
          return caddyfile::WithAdmin(text, "unix/" + socketPath.value());
        },
        Reload::kWhenRunning);
  }

  logger_.Info("Creating default Caddyfile...");
  auto socketPath = caddy_.PrepareAdminSocketDir();
  if (!socketPath.ok()) {
    return Error::Wrap("failed to prepare Caddy admin socket", socketPath.error());
  }
  // Measured without the "unix/" prefix, which is Caddyfile notation and not part of the path: 107
  // bytes pass, 108 draw the warning. It is only a warning, so the file is still written.
  if (socketPath.value().size() > kMaxSocketPath) {
    logger_.Warning("Caddy admin socket path is longer than {} bytes, Caddy will fail to start: {}",
                    kMaxSocketPath, socketPath.value());
  }
  const std::string text = caddyfile::DefaultCaddyfile("unix/" + socketPath.value());
  // Edit cannot do this write, because it fails when there is no file to read.
  if (Status st = WriteFile(path, text, home::kHomeFileMode, home::kHomeDirMode); !st.ok()) {
    return Error::Wrap("failed to write Caddyfile", st.error());
  }
  logger_.Success("Created Caddyfile: {}", path);
  return Status::Ok();
}

// All route and access changes come through here. `edit` only maps old text to new, so an error
// from it leaves both the file and Caddy untouched. It runs with mu_ held and must not call back
// into this object, or it would deadlock.
Status ProxyRoutes::Edit(const std::function<Result<std::string>(std::string_view)>& edit,
                         Reload reload) {
  auto path = caddy_.CaddyfilePath();
  if (!path.ok()) return Error::Wrap("failed to get Caddyfile path", path.error());

  // Held through the reload and the restore after a failed one: `before` is put back whole, so a
  // change made by another call in between would be wiped out.
  std::lock_guard<std::mutex> lock(mu_);
  auto before = ReadFile(path.value());
  // CaddyRoutes counts a missing Caddyfile as success when it removes routes, so the wrapped error
  // still has to answer IsNotFound().
  if (!before.ok()) return Error::Wrap("failed to read Caddyfile", before.error());
  auto after = edit(before.value());
  if (!after.ok()) return Error::Wrap("failed to edit Caddyfile", after.error());
  // Setting the same route twice ends here the second time, without a write or a reload, and
  // without asking whether Caddy runs.
  if (after.value() == before.value()) return Status::Ok();

  // The write comes before the reload because Caddy re-reads the file from disk.
  if (Status st = WriteFile(path.value(), after.value(), home::kHomeFileMode, home::kHomeDirMode);
      !st.ok()) {
    return Error::Wrap("failed to write Caddyfile", st.error());
  }
  // A Caddy that is not running serves nothing, so a removal is done; it
  // reads the file when it starts.
  if (reload == Reload::kWhenRunning && !caddy_.Running()) return Status::Ok();
  // Bounded by the reload's time limit: callers hold the server's change lock.
  if (Status st = caddy_.Reload(); !st.ok()) {
    // The file keeps saying what Caddy serves, so a retry is no no-op.
    (void)WriteFile(path.value(), before.value(), home::kHomeFileMode, home::kHomeDirMode);
    // The caller gets the reload's error, whether or not the old text could be put back.
    return st;
  }
  return Status::Ok();
}

Status ProxyRoutes::SetControlRoute(int64_t port, const std::string& target,
                                    const std::string& caFile) {
  logger_.Debug("Control API route: port {} -> {}{}", port, caFile.empty() ? "" : "https://",
                target);
  // With kAlways a Caddy that is down is not excused: the reload is tried regardless, and its
  // failure undoes the edit. The lambda may capture by reference because Edit calls it before
  // returning.
  return Edit(
      [&](std::string_view text) {
        return caddyfile::WithControlRoute(text, port, target, caFile);
      },
      Reload::kAlways);
}

Status ProxyRoutes::SetIdleRoute(int64_t port) {
  return Edit([&](std::string_view text) { return caddyfile::WithIdleRoute(text, port); },
              Reload::kWhenRunning);
}

Status ProxyRoutes::ResetControlRoutes(int64_t port) {
  // Both steps work on text in memory and Edit writes once. With routes on 8080 and 8081 and
  // `port` 8080, Caddy goes straight from two routes to an idle 8080. If the first step fails,
  // nothing is written.
  return Edit(
      [&](std::string_view text) -> Result<std::string> {
        auto without = caddyfile::WithoutControlRoutes(text);
        if (!without.ok()) return without;
        return caddyfile::WithIdleRoute(without.value(), port);
      },
      Reload::kWhenRunning);
}

Status ProxyRoutes::RemoveControlRoute(int64_t port) {
  logger_.Debug("Removing the Control API route of port {}", port);
  return Edit([&](std::string_view text) { return caddyfile::WithoutControlRoute(text, port); },
              Reload::kWhenRunning);
}

Status ProxyRoutes::RemoveAllControlRoutes() {
  // Unlike ResetControlRoutes, this puts no idle site back.
  return Edit([](std::string_view text) { return caddyfile::WithoutControlRoutes(text); },
              Reload::kWhenRunning);
}

// Everything the snippet needs is gathered before Edit, so a failure in the secret, the version
// check or the hash leaves the Caddyfile as it was.
Status ProxyRoutes::ConfigureControlAccess(const std::string& bindHost, const std::string& certFile,
                                           const std::string& keyFile) {
  auto caddyPath = caddy_.BinaryPath();
  if (!caddyPath.ok()) return Error::Wrap("failed to get Caddy path", caddyPath.error());
  // Has to precede HashProxySecret, which works from the secret's file.
  if (auto secret = EnsureProxySecret(); !secret.ok()) return secret.error();
  auto secretFile = home::ProxySecretFilePath();
  if (!secretFile.ok()) return secretFile.error();
  caddyfile::ControlAccess access;
  access.bindHost = bindHost;
  access.certFile = certFile;
  access.keyFile = keyFile;
  auto legacy = CaddyWantsLegacyBasicAuth(caddyPath.value());
  if (!legacy.ok()) return legacy.error();
  access.legacyBasicAuth = legacy.value();
  auto hash = HashProxySecret(secretFile.value());
  if (!hash.ok()) return hash.error();
  access.passwordHash = hash.value();
  logger_.Info("Control API proxy: on {} only, for user \"{}\" with the secret in {}", bindHost,
               kProxyUser, secretFile.value());
  return Edit([&](std::string_view text) { return caddyfile::WithControlAccess(text, access); },
              Reload::kWhenRunning);
}

}  // namespace corvane::proxy
