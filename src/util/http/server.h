#pragma once

// The HTTP server, and everything its handlers need: the header to include.
// (The request reader, util/http/reader.h, is the server's own and the
// fuzzer's.)

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/http/limits.h"
#include "util/http/message.h"
#include "util/http/responder.h"
#include "util/result.h"

namespace corvane::http {

class ServerImpl;

// An HTTP/1.1 server on Boost.Asio: one I/O thread per core reads and writes,
// handlers run on a bounded pool of worker threads, and held requests (an
// AsyncHandler that has not replied yet) cost a parked callback, not a
// thread. Routes match paths exactly and accept every method; each handler
// checks the method itself, and a 405 gets the route's Allow header. Once a
// token is set, paths under its prefix, and those protected one by one,
// require "Authorization: Bearer <token>".
class Server {
 public:
  struct Options {
    size_t max_connections = kMaxConnections;
    size_t io_threads = 0;  // 0: one per core
    size_t workers = kWorkerThreads;
    std::chrono::milliseconds head_timeout = kHeadTimeout;
    std::chrono::milliseconds idle_timeout = kIdleTimeout;
    std::chrono::milliseconds transfer_timeout = kTransferTimeout;
    size_t reserved_unix = kReservedUnixConnections;
    size_t max_strangers_per_peer = kMaxStrangersPerPeer;
    std::chrono::milliseconds stranger_timeout = kStrangerTimeout;
    size_t max_buffered_head_bytes = kMaxBufferedHeadBytes;
  };
  Server();
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // `allow` lists the methods the route serves, for the Allow header of 405s.
  void Handle(const std::string& path, Handler handler, std::vector<std::string> allow = {});
  // For a handler that never blocks and returns at once (no files, no locks
  // held for long, no child processes): it runs on the I/O thread, sparing
  // the request two thread hand-offs.
  void HandleOnIOThread(const std::string& path, Handler handler,
                        std::vector<std::string> allow = {});
  void HandleAsync(const std::string& path, AsyncHandler handler,
                   std::vector<std::string> allow = {});
  // Every path that starts with `prefix` (one ending in '/') and has more
  // after it, unless a route of its own matches exactly.
  void HandlePrefix(const std::string& prefix, Handler handler,
                    std::vector<std::string> allow = {});
  // What the token guards, and what a request without it gets.
  struct TokenRules {
    std::string prefix;        // every path starting with it needs the token
    std::string refusal_body;  // the 401's JSON body
    // Told of each refusal, on an I/O thread: it must not block.
    std::function<void(const std::string& path)> on_refused;
  };
  void RequireBearerToken(std::string token, TokenRules rules);
  // The TCP listener speaks TLS only, with this certificate (PEM, chain
  // first) and key; the unix socket stays plain. Call before Serve.
  Status UseTLS(const std::string& certFile, const std::string& keyFile);
  // The route at `path` needs the token too, though it is outside the prefix.
  void ProtectWithToken(const std::string& path);
  // A connection that has not shown the token may ask this route again;
  // any other request from it is its last on the connection.
  void KeepAliveForStrangers(const std::string& path);
  // Runs `task` on the worker pool (at once, before Serve); tasks still
  // queued when the server stops are dropped.
  void Post(std::function<void()> task);

  // Binds `addr` ("host:port"); port 0 picks a free one. Returns the port.
  Result<int> Bind(const std::string& addr);
  // Listens on a unix socket at `path`, mode 0600; a stale socket file there
  // is replaced, a live one is an error. The file is removed on Stop.
  Status BindUnix(const std::string& path);
  // Serves until Stop() or, after StopOnSignals, one of those signals.
  // REQUIRES: a Bind succeeded.
  Status Serve();
  void StopOnSignals(std::vector<int> signals);
  // Stops accepting, ends every connection and waits for handlers that run.
  void Stop();
  // Connections being served now.
  int64_t ActiveConnections() const;

 private:
  std::unique_ptr<ServerImpl> impl_;
};

}  // namespace corvane::http
