#pragma once

// What the HTTP server allows one client, and all of them together.

#include <chrono>
#include <cstddef>

namespace corvane::http {

// A request head (request line and header fields) larger than this gets 431
// (414 if the request line has not ended by then)
// and the connection is closed.
inline constexpr size_t kMaxHeadBytes = 64 << 10;
// One header field line, or the request target, longer than this gets 431
// (414 for the target).
inline constexpr size_t kMaxLineBytes = 8 << 10;
// Bodies over this get 413: refused from the declared length before any of it
// is read, or counted as chunks arrive.
inline constexpr size_t kMaxBodyBytes = 1 << 20;
// The whole head must arrive within this, counted from its first byte (from
// the accept for a connection's first request).
inline constexpr std::chrono::seconds kHeadTimeout{10};
// A kept-alive connection with no new request is closed after this.
inline constexpr std::chrono::seconds kIdleTimeout{30};
// A body, or a reply being written, that makes no progress for this long ends
// the connection.
inline constexpr std::chrono::seconds kTransferTimeout{30};
// Connections served at once, over all listeners; more are closed at accept.
// Lowered at start to fit the descriptor limit.
inline constexpr size_t kMaxConnections = 30000;
// Of kMaxConnections, this many are kept for the unix socket (the owner's
// alone): strangers on TCP cannot take the owner's last slot.
inline constexpr size_t kReservedUnixConnections = 64;
// Connections one TCP peer may hold before any of them showed the token.
inline constexpr size_t kMaxStrangersPerPeer = 64;
// Before a valid token, a connection's head (and its wait for the next
// request) must come within this.
inline constexpr std::chrono::seconds kStrangerTimeout{5};
// Bytes buffered in unfinished request heads, over all TCP connections; a
// stranger's connection that would pass it gets 503 and is closed.
inline constexpr size_t kMaxBufferedHeadBytes = 64 << 20;
// Threads that run the handlers' blocking work.
inline constexpr size_t kWorkerThreads = 16;

}  // namespace corvane::http
