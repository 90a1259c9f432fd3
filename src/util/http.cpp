#include "util/http.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>


#if defined(__SANITIZE_THREAD__)
// The HTTP library is a shared object built without ThreadSanitizer, which
// cannot see its thread-safe static initialisation and reports a race when
// the first requests arrive at once.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
#endif

namespace corvane::http {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kThreadStack = 8u << 20;  // sanitizers inflate frames
#else
constexpr size_t kThreadStack = 256u << 10;
#endif

std::atomic<int64_t> active_connections{0};

// One detached thread per connection with a small stack: thousands of held
// long-polls cost address space, not a fixed pool that they could exhaust.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    auto* task = new Task{std::move(fn), this};
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kThreadStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, &Run, task);
    pthread_attr_destroy(&attr);
    if (rc != 0) Run(task);  // out of threads: serve on the accept thread
  }

  void shutdown() override {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  struct Task {
    std::function<void()> fn;
    ThreadPerConnection* queue;
  };
  static void* Run(void* arg) {
    std::unique_ptr<Task> task(static_cast<Task*>(arg));
    active_connections.fetch_add(1, std::memory_order_relaxed);
    task->fn();
    active_connections.fetch_sub(1, std::memory_order_relaxed);
    ThreadPerConnection* q = task->queue;
    std::lock_guard lock(q->mu_);
    if (--q->running_ == 0) q->done_.notify_all();
    return nullptr;
  }

  std::mutex mu_;
  std::condition_variable done_;
  int running_ = 0;
};

}  // namespace

void WriteJSON(Response& res, int status, const json::Value& body) {
  res.status = status;
  res.set_content(json::Encode(body), "application/json");
}

void WriteJSONAsText(Response& res, int status, const json::Value& body) {
  res.status = status;
  res.set_content(json::Encode(body), "text/plain; charset=utf-8");
}

void MethodNotAllowed(Response& res) {
  res.status = 405;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content("Method not allowed\n", "text/plain; charset=utf-8");
}

Status SplitHostPort(const std::string& addr, std::string* host, std::string* port) {
  auto fail = [&](const char* why) { return Error(fmt::format("address {}: {}", addr, why)); };
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    if (close + 1 != colon) return fail("missing port in address");
    *host = addr.substr(1, close - 1);
  } else {
    *host = addr.substr(0, colon);
    if (host->find(':') != std::string::npos) return fail("too many colons in address");
  }
  *port = addr.substr(colon + 1);
  return Status::Ok();
}

Server::Server() {
  svr_.new_task_queue = [] { return new ThreadPerConnection(); };
  // SO_REUSEADDR only: with SO_REUSEPORT a second server on a busy port would
  // bind without error and share its connections.
  svr_.set_socket_options([this](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Accepted sockets inherit it: small replies must not wait for the
    // peer's delayed ACK.
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    listen_fd_.store(sock);
  });
  svr_.set_payload_max_length(kMaxBodyBytes);
  svr_.set_keep_alive_max_count(100000);
  svr_.set_read_timeout(30, 0);
  svr_.set_tcp_nodelay(true);
  auto dispatch = [this](const Request& req, Response& res) { Dispatch(req, res); };
  // HEAD reaches the GET handlers in this library; the handlers refuse it.
  svr_.Get(".*", dispatch);
  svr_.Options(".*", dispatch);
  // The library bounds only bodies with a declared length; reading the body
  // ourselves bounds chunked ones too.
  auto with_body = [this](const Request& req, Response& res,
                          const httplib::ContentReader& reader) {
    DispatchWithBody(req, res, reader);
  };
  svr_.Post(".*", with_body);
  svr_.Put(".*", with_body);
  svr_.Delete(".*", with_body);
  svr_.Patch(".*", with_body);
  svr_.set_pre_routing_handler([this](const Request& req, Response& res) {
    // Methods the library has no route kind for would get 400; they carry no
    // body, so they can be dispatched before routing.
    if (req.method == "TRACE" || req.method == "CONNECT") {
      Dispatch(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    // Neither a length nor chunking: the body is empty, but the library would
    // read until the client gives up.
    if ((req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
         req.method == "DELETE") &&
        !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      Dispatch(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr_.set_error_handler([](const Request&, Response& res) {
    if (res.status == 413 && res.body.empty()) {
      res.set_content("request body too large\n", "text/plain; charset=utf-8");
    }
  });
}

Server::~Server() { Stop(); }

void Server::Handle(const std::string& path, Handler handler) {
  routes_[path] = std::move(handler);
}

void Server::RequireBearerToken(std::string token) { token_ = std::move(token); }

bool Server::Authorized(const Request& req) const {
  if (token_.empty()) return true;
  // Read from the map: the accessor stops at an embedded NUL byte.
  auto found = req.headers.find("Authorization");
  if (found == req.headers.end()) return false;
  const std::string& auth = found->second;
  static const std::string kScheme = "Bearer ";
  if (auth.size() <= kScheme.size() || auth.compare(0, kScheme.size(), kScheme) != 0) {
    return false;
  }
  return TokenEquals(auth.substr(kScheme.size()), token_);
}

void Server::Dispatch(const Request& req, Response& res) {
  if (req.path.rfind("/api/", 0) == 0 && !Authorized(req)) {
    res.set_header("WWW-Authenticate", "Bearer");
    WriteJSON(res, 401, json::Value{{"error", "unauthorized"}});
    return;
  }
  auto it = routes_.find(req.path);
  if (it == routes_.end()) {
    res.status = 404;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  it->second(req, res);
}

void Server::DispatchWithBody(const Request& req, Response& res,
                              const httplib::ContentReader& reader) {
  // Unread bytes would be parsed as the next request: always consume the
  // body, keeping at most the limit in memory.
  const bool authorized = req.path.rfind("/api/", 0) != 0 || Authorized(req);
  std::string body;
  bool too_large = false;
  bool read = reader([&](const char* data, size_t n) {
    if (!authorized || too_large) return true;
    if (body.size() + n > kMaxBodyBytes) {
      too_large = true;
      body.clear();
      return true;
    }
    body.append(data, n);
    return true;
  });
  if (!read) {
    // Keep the library's status (413 for a declared length over the limit,
    // 415 for an encoding it cannot undo); anything else is a bad body.
    if (res.status < 400) res.status = 400;
    res.set_content(res.status == 413 ? "request body too large\n" : "unreadable request body\n",
                    "text/plain; charset=utf-8");
    return;
  }
  if (authorized && too_large) {
    res.status = 413;
    res.set_content("request body too large\n", "text/plain; charset=utf-8");
    return;
  }
  Request with_body = req;
  with_body.body = std::move(body);
  Dispatch(with_body, res);
}

Result<int> Server::Bind(const std::string& addr) {
  std::string host, port;
  if (Status st = SplitHostPort(addr, &host, &port); !st.ok()) {
    return Error::Wrap("listen tcp", st.error());
  }
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  struct addrinfo* info = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &info);
  if (rc != 0) return Error(fmt::format("listen tcp {}: lookup: {}", addr, gai_strerror(rc)));
  int port_num = 0;
  if (info->ai_family == AF_INET) {
    port_num = ntohs(reinterpret_cast<sockaddr_in*>(info->ai_addr)->sin_port);
  } else if (info->ai_family == AF_INET6) {
    port_num = ntohs(reinterpret_cast<sockaddr_in6*>(info->ai_addr)->sin6_port);
  }
  freeaddrinfo(info);

  std::string bind_host = host.empty() ? "0.0.0.0" : host;
  errno = 0;
  if (port_num == 0) {
    int got = svr_.bind_to_any_port(bind_host);
    if (got <= 0) return Error(fmt::format("listen tcp {}: bind: {}", addr, strerror(errno)));
    port_num = got;
  } else if (!svr_.bind_to_port(bind_host, port_num)) {
    int err = errno;
    return Error(fmt::format("listen tcp {}: bind: {}", addr,
                             err ? strerror(err) : "cannot listen on this address"));
  }
  // The library listens with a backlog of 5; a stack of many nodes registers
  // at once. Calling listen() again raises the backlog of the bound socket.
  if (int fd = listen_fd_.load(); fd >= 0) ::listen(fd, SOMAXCONN);
  return port_num;
}

Status Server::Serve() {
  if (!svr_.listen_after_bind()) return Error("server stopped with an error");
  return Status::Ok();
}

void Server::Stop() {
  if (svr_.is_running()) svr_.stop();
}

int64_t Server::ActiveConnections() { return active_connections.load(); }

bool TokenEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace corvane::http
