#pragma once

// The login node's Caddyfile on disk: its default text, the access snippet,
// and one route per Flower Control API port. Each change is a read, a pure
// edit (proxy/caddyfile) and a write, then a reload of a running Caddy
// (proxy/process, within its time limit); a failed reload puts the old file
// back.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "proxy/process.h"
#include "util/logger.h"
#include "util/result.h"

namespace corvane::proxy {

// One per user of the file: its lock orders the changes made through it.
// The control server makes every change through one (registrations run on
// concurrent request threads, and two interleaved edits would lose a route).
class ProxyRoutes {
 public:
  explicit ProxyRoutes(const Logger& logger) : logger_(logger), caddy_(logger) {}
  ProxyRoutes(const ProxyRoutes&) = delete;
  ProxyRoutes& operator=(const ProxyRoutes&) = delete;

  // Writes the default Caddyfile when there is none; an existing one keeps
  // everything but its admin line, which names the private socket.
  Status CreateDefaultCaddyfile();

  // A call that changes the Caddyfile reloads Caddy and succeeds only once
  // the reload did. A call that changes nothing does not reload.
  //
  // Routes `port` to `target` ("host:port"), adding or re-pointing its block;
  // over TLS trusting only `caFile` when one is given.
  Status SetControlRoute(int64_t port, const std::string& target, const std::string& caFile = "");
  // Keeps the site of `port` (its listener stays Caddy's) with no stack
  // behind it: 503.
  Status SetIdleRoute(int64_t port);
  // Every route dropped and `port` idle, in one edit: the port is never
  // released between the two.
  Status ResetControlRoutes(int64_t port);
  // Drops the route of `port`, if any. With no Caddy running there is
  // nothing to reload and the edit alone succeeds; so for the two below.
  Status RemoveControlRoute(int64_t port);
  // Drops every Control API route: at start, none of their stacks lives.
  Status RemoveAllControlRoutes();
  // Writes the snippet every route imports: the sites listen on `bindHost`
  // only and let in only the owner, by basic auth with the proxy secret
  // (created when missing; only its bcrypt hash goes into the file).
  // With `certFile` and `keyFile` the sites speak TLS only, with that
  // certificate. Reloads a running Caddy.
  Status ConfigureControlAccess(const std::string& bindHost, const std::string& certFile = "",
                                const std::string& keyFile = "");

 private:
  enum class Reload { kAlways, kWhenRunning };
  // Under mu_: reads the Caddyfile, applies `edit`, and when the text
  // changed writes it and reloads Caddy as `reload` says.
  Status Edit(const std::function<Result<std::string>(std::string_view)>& edit, Reload reload);

  const Logger& logger_;
  const CaddyProcess caddy_;
  std::mutex mu_;
};

}  // namespace corvane::proxy
