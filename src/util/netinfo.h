#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace corvane {

// The address this host uses for outgoing traffic, found by connecting a UDP
// socket (nothing is sent); "127.0.0.1" when there is no route.
std::string GetLocalIP();

// The machine's host name; empty when it cannot be read.
std::string Hostname();

// The host name's canonical (fully qualified) form as the resolver gives it;
// empty when it has none other than the host name.
std::string CanonicalHostname();

// Every address of this host's interfaces that are up (IPv4 and IPv6,
// link-local ones left out), each once.
std::vector<std::string> LocalAddresses();

// True for a dotted-quad IPv4 address, an IPv6 address (bare or in one pair
// of brackets, no zone) or a host name (dot-separated labels of letters,
// digits and inner hyphens, at most 63 bytes each and 253 in all, the last
// not all digits so no malformed address passes as a name). Never a port,
// white space or anything else.
bool IsHostOrAddress(std::string_view text);

// `text` is an IPv4 or IPv6 address, without brackets.
bool IsIPAddress(const std::string& text);

// The addresses `host` (a name or an address) stands for, as getaddrinfo
// finds them, each in its numeric form ("10.0.0.5", "fd00::1"). Blocks on
// the resolver.
Result<std::vector<std::string>> ResolveHost(const std::string& host);

// "host:port", with a bare IPv6 address put in the brackets that keep its
// last group from reading as the port.
std::string JoinHostPort(std::string_view host, int64_t port);

}  // namespace corvane
