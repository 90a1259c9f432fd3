#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace corvane::http {

// ---- limits -------------------------------------------------------------------
// A request head (request line and header fields) larger than this gets 431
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

// Header fields, names compared without regard to case.
struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

struct Request {
  std::string method;   // as sent, case kept
  std::string target;   // as sent
  std::string path;     // target up to "?", %XX decoded
  std::string version;  // "HTTP/1.1"
  Headers headers;      // values exactly as sent
  std::string body;
  std::string peer;  // the client's IP address ("10.0.0.5", "::1"); "" on a unix socket

  bool has_header(std::string_view name) const;
  // The first value of `name`, or "".
  std::string get_header_value(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // Replaces any value of `name`.
  void set_header(const std::string& name, std::string value);
  void set_content(std::string content, std::string content_type);
  std::string get_header_value(std::string_view name) const;
};

using Handler = std::function<void(const Request&, Response&)>;

// The reply to one request, for handlers that answer later. Send may be
// called from any thread; only the first reply counts.
class Responder {
 public:
  using SendFn = std::function<void(Response)>;
  explicit Responder(SendFn send);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void Send(Response res);
  // Runs `fn` once when the exchange ends: replied, expired, or the client
  // went away. At once when it already has.
  void OnDone(std::function<void()> fn);
  // The exchange is over (replied or abandoned); Send does nothing any more.
  bool Done() const;

  // For the server: ends the exchange without a reply.
  void Abandon();
  // For the server: after `after` without a reply, `fallback` is sent. Set
  // by the connection, which owns the timer.
  using ExpireFn = std::function<void(std::chrono::milliseconds, Response)>;
  void SetExpirer(ExpireFn fn);
  void Expire(std::chrono::milliseconds after, Response fallback);

 private:
  void Finish(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  bool done_ = false;
  SendFn send_;
  ExpireFn expire_;
  std::vector<std::function<void()>> on_done_;
};

// Handlers that reply through a Responder, for requests held open without a
// thread (long polls).
using AsyncHandler = std::function<void(const Request&, std::shared_ptr<Responder>)>;

// Status, "application/json" and one compact JSON value plus "\n".
void WriteJSON(Response& res, int status, const json::Value& body);
// The registration endpoints' error replies: a JSON body that goes out with
// the default label for unlabelled text.
void WriteJSONAsText(Response& res, int status, const json::Value& body);
// 405 "Method not allowed" with its two headers (the server adds Allow).
void MethodNotAllowed(Response& res);

// Compares in time that depends only on the lengths.
bool TokenEquals(std::string_view a, std::string_view b);

// Splits "host:port" the way listeners expect: a bracketed IPv6 host, or one
// colon at most outside brackets.
Status SplitHostPort(const std::string& addr, std::string* host, std::string* port);

// Decodes %XX in a request path; a malformed escape is kept as it is.
std::string DecodePath(std::string_view path);

// One request read from the front of `data`, as the server reads it.
struct ParsedRequest {
  enum Outcome { kComplete, kNeedMore, kRefused } outcome = kNeedMore;
  int status = 0;  // for kRefused: what the server answers before closing
  Request request;
  size_t consumed = 0;
};
// Parses without a token check or routes, handing the parser `piece` bytes
// at a time (0: all at once): what the fuzzer drives.
ParsedRequest ParseRequest(std::string_view data, size_t piece = 0);

class ServerImpl;

// An HTTP/1.1 server on Boost.Asio: one I/O thread per core reads and writes,
// handlers run on a bounded pool of worker threads, and held requests (an
// AsyncHandler that has not replied yet) cost a parked callback, not a
// thread. Routes match paths exactly and accept every method; each handler
// checks the method itself, and a 405 gets the route's Allow header. Paths
// under /api/, and those protected one by one, require "Authorization:
// Bearer <token>" when a token is set.
class Server {
 public:
  struct Options {
    size_t max_connections = kMaxConnections;
    size_t io_threads = 0;  // 0: one per core
    size_t workers = kWorkerThreads;
    std::chrono::milliseconds head_timeout = kHeadTimeout;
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
  void RequireBearerToken(std::string token);
  // The TCP listener speaks TLS only, with this certificate (PEM, chain
  // first) and key; the unix socket stays plain. Call before Serve.
  Status UseTLS(const std::string& certFile, const std::string& keyFile);
  // The route at `path` needs the token too, though it is not under /api/.
  void ProtectWithToken(const std::string& path);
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
