#include "server/login_proxy.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "proxy/process.h"
#include "proxy/routes.h"
#include "util/port.h"

namespace corvane::server {
namespace {

// The proxy's port must be held by the Caddy just started, as this user:
// otherwise someone else's listener would receive the owner's flwr calls.
Status CheckProxyListener(int caddyPid, const std::string& proxyHost, int port) {
  const unsigned me = ::getuid();
  // The address the owner's flwr dials; a name or wildcard is checked where
  // it is reached from this host.
  unsigned char v4[4];
  const std::string host =
      ::inet_pton(AF_INET, proxyHost.c_str(), v4) == 1 ? proxyHost : "127.0.0.1";
  // How long Caddy may take to open the proxy's port.
  const auto limit = proxy::CaddyProcess::StartTimeout();
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto found = ListenersFor(host, port);
    if (!found.ok()) return found.error();
    const auto& listeners = found.value();
    for (const auto& l : listeners) {
      if (l.uid != me) {
        return Error(fmt::format(
            "port {} is held by another user (uid {}): the proxy cannot serve there. Choose "
            "another port with --proxy-port (and `corvane connect --port`)",
            port, l.uid));
      }
    }
    bool ours = !listeners.empty();
    const std::set<uint64_t> caddySockets = SocketInodesOfTree(caddyPid);
    for (const auto& l : listeners) ours = ours && caddySockets.count(l.inode) > 0;
    if (ours) return Status::Ok();
    if (!listeners.empty() && std::chrono::steady_clock::now() >= deadline) {
      return Error(fmt::format("port {} is held by another process of yours, not by Caddy", port));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error(fmt::format("Caddy did not open port {} within {:g} s", port,
                               std::chrono::duration<double>(limit).count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

Status StartLoginProxy(const Logger& logger, const std::string& proxyHost, int proxyPort,
                       const setup::LoginTLS& tls) {
  logger.Info("Starting Caddy reverse proxy...");
  proxy::CaddyProcess caddy(logger);
  proxy::ProxyRoutes routes(logger);
  if (!caddy.Verify()) {
    logger.Warning("Caddy not found - reverse proxy will not be available");
    logger.Info("Run 'corvane init' to install Caddy");
    return Status::Ok();
  }
  if (Status st = routes.CreateDefaultCaddyfile(); !st.ok()) {
    logger.Warning("Failed to create the Caddyfile: {}", st.message());
  }
  // Without its access rules the proxy would not load its routes; it is not
  // started open instead.
  if (Status st = routes.ConfigureControlAccess(proxyHost, tls.certFile, tls.keyFile); !st.ok()) {
    logger.Warning("Failed to restrict the Control API proxy: {}", st.message());
    logger.Warning("Reverse proxy will not be available");
    return Status::Ok();
  }
  // The port is Caddy's from the start, stack or none.
  if (Status st = routes.SetIdleRoute(proxyPort); !st.ok()) {
    logger.Warning("Failed to set the proxy's port: {}", st.message());
    logger.Warning("Reverse proxy will not be available");
    return Status::Ok();
  }
  int pid = 0;
  if (Status st = caddy.Start(&pid); !st.ok()) {
    logger.Warning("Failed to start Caddy: {}", st.message());
    logger.Warning("Reverse proxy will not be available");
    return Status::Ok();
  }
  if (Status st = CheckProxyListener(pid, proxyHost, proxyPort); !st.ok()) return st;
  logger.Success("Caddy reverse proxy started: https://{}:{} (certificate {})", proxyHost,
                 proxyPort, tls.certFile);
  return Status::Ok();
}

}  // namespace corvane::server
