#pragma once

// The text of the login node's Caddyfile: one labelled site block per Flower
// Control API port, and the snippet they all import that says who may pass
// (the owner, by basic auth) and where they listen. Pure functions from the
// old text to the new one, so the file's layout can be checked without a
// Caddy; ProxyRoutes (proxy/routes) does the I/O.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace corvane::proxy::caddyfile {

// A new Caddyfile: global options only, the admin API at `adminAddress`
// ("unix/<path>") and no automatic HTTPS.
std::string DefaultCaddyfile(const std::string& adminAddress);

// The comment line that opens the block of `port`; matched as a whole line.
std::string RouteLabel(int64_t port);

// `text` as one Caddyfile token: as is when it is plain, else quoted.
std::string Token(std::string_view text);

// An absolute path without control characters, fit for Token.
Status CheckFileToken(std::string_view path);

// A reverse_proxy's transport lines that trust only the CA in `caFile`.
std::string UpstreamTLS(const std::string& caFile);

// The block that serves `port` and forwards the Control API's paths, and
// nothing else, to `target`: over TLS trusting only `caFile` when one is
// given. Label included, ending in a line break. It imports the access
// snippet, so Caddy refuses it while there is none.
std::string ControlRouteBlock(int64_t port, const std::string& target,
                              const std::string& caFile = "");

// Who passes the proxy and where it listens.
struct ControlAccess {
  std::string bindHost = "127.0.0.1";  // an address of this host, or a name
  std::string passwordHash;            // bcrypt, of the owner's secret
  bool legacyBasicAuth = false;        // Caddy before 2.8 spells it "basicauth"
  // The sites' certificate and key (absolute paths): with them the sites
  // speak TLS only, so the password goes to no one who cannot prove himself.
  std::string certFile;
  std::string keyFile;
};

// The password check's name in the Caddy at hand: "basicauth" before 2.8.
const char* BasicAuthDirective(bool legacy);

// The snippet every route imports, label included.
Result<std::string> ControlAccessBlock(const ControlAccess& access);

// `text` with the access snippet replaced, or placed before the first route
// (snippets must come before their use), or appended; and its global options
// ordering the snippet's bearer-to-basic rewrite ahead of the password check
// (Caddy would run it after).
Result<std::string> WithControlAccess(std::string_view text, const ControlAccess& access);

// `text` whose global options say `admin <adminAddress>` and nothing else
// about the admin endpoint: an `admin` line (or block) there is replaced,
// one is added, or a global options block is put first. Without it, Caddy's
// admin API would listen on localhost:2019 for every local user.
Result<std::string> WithAdmin(std::string_view text, const std::string& adminAddress);

// "host:port" with a host name, an IPv4 address or a bracketed IPv6 address;
// anything else could smuggle Caddyfile syntax into the block.
Status CheckTarget(const std::string& target);

// `text` with the block of `port` forwarding to `target` (over TLS with
// `caFile`, see ControlRouteBlock): appended when there is none, replaced
// when it differs, `text` itself when it is already so. Lines ending in CR LF
// come back ending in LF.
Result<std::string> WithControlRoute(std::string_view text, int64_t port, const std::string& target,
                                     const std::string& caFile = "");

// The block of `port` with no stack behind it: the site keeps its port (so
// no one else can take it) and answers 503.
std::string IdleRouteBlock(int64_t port);

// `text` with the block of `port` idle: appended, or replacing a route.
Result<std::string> WithIdleRoute(std::string_view text, int64_t port);

// `text` without the block of `port` (unchanged when there is none).
Result<std::string> WithoutControlRoute(std::string_view text, int64_t port);

// `text` without any Control API block.
Result<std::string> WithoutControlRoutes(std::string_view text);

}  // namespace corvane::proxy::caddyfile
