#pragma once

// The text of the login node's Caddyfile: one labelled site block per Flower
// Control API port. Pure functions from the old text to the new one, so the
// file's layout can be checked without a Caddy; CaddyInstaller does the I/O.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace corvane::caddyfile {

// The comment line that opens the block of `port`; matched as a whole line.
std::string RouteLabel(int64_t port);

// The block that serves `port` and forwards to `target`, label included,
// ending in a line break.
std::string ControlRouteBlock(int64_t port, const std::string& target);

// "host:port" with a host name, an IPv4 address or a bracketed IPv6 address;
// anything else could smuggle Caddyfile syntax into the block.
Status CheckTarget(const std::string& target);

// `text` with the block of `port` forwarding to `target`: appended when there
// is none, replaced when it differs, `text` itself when it is already so.
// Lines ending in CR LF come back ending in LF.
Result<std::string> WithControlRoute(std::string_view text, int64_t port,
                                     const std::string& target);

// `text` without the block of `port` (unchanged when there is none).
Result<std::string> WithoutControlRoute(std::string_view text, int64_t port);

// `text` without any Control API block.
Result<std::string> WithoutControlRoutes(std::string_view text);

}  // namespace corvane::caddyfile
