#pragma once

// Probes of local TCP ports: is one free to listen on, does one accept, and
// which process holds a listening socket.

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace corvane {

// Reads "FIRST-LAST", two TCP ports with FIRST <= LAST.
Result<std::pair<int, int>> ParsePortRange(std::string_view text);

// Ok when a listener could bind the IPv4 `host`:`port` now; an error naming
// what holds it (EADDRINUSE) or why the probe failed.
Status CheckPortFree(const std::string& host, int port);

// Something accepts TCP connections at the IPv4 `host`:`port`.
bool PortAccepts(const std::string& host, int port);

// A port that all of the IPv4 `hosts` could listen on now, from the
// kernel's ephemeral range, so nobody can know it in advance.
Result<int> PickFreePort(const std::vector<std::string>& hosts);

// A listening TCP socket of this network namespace.
struct TCPListener {
  uint64_t inode = 0;  // the socket's inode, as in /proc/<pid>/fd's "socket:[N]"
  uid_t uid = 0;       // who made it
};

// The listening sockets that take connections for the IPv4 `host`:`port`:
// bound to that address, to the IPv4 wildcard, or to IPv6's (which takes
// IPv4 too) or the IPv4-mapped form of `host`. From /proc/net/tcp{,6}.
Result<std::vector<TCPListener>> ListenersFor(const std::string& host, int port);

// The inodes of the sockets that process `pid` and its descendants hold.
std::set<uint64_t> SocketInodesOfTree(pid_t pid);

}  // namespace corvane
