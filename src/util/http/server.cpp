/*
 * Registers routes, binds the listeners and runs the server from Serve until a stop is asked for.
 * The set-up calls (routes, token, TLS, Bind, BindUnix) write to the ServerImpl without a lock and
 * belong before Serve. Serve starts the worker pool and one thread per io_context, while the
 * calling thread sleeps on cv_. Accept keeps one accept pending on a listener, passes admitted
 * sockets to ServeConnection and arms itself again. RequestStop, a signal or Stop sets
 * stop_requested_ under mu_, which wakes Serve to shut down; Stop also waits until serving_ is
 * false.
 */
#include "util/http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "util/http/connection.h"
#include "util/http/server_impl.h"

namespace corvane::http {
namespace {

using boost::system::error_code;

// Descriptors kept free of connections: listeners, log files, the SLURM
// tools' pipes.
constexpr rlim_t kReservedDescriptors = 64;

void SetNoDelay(tcp::socket& s) {
  error_code ignored;
  // Small replies must not wait for the peer's delayed ACK.
  s.set_option(tcp::no_delay(true), ignored);
}
void SetNoDelay(unix_socket::socket&) {}

}  // namespace

template <class Protocol>
void ServerImpl::Accept(typename Protocol::acceptor& acceptor) {
  acceptor.async_accept(
      NextContext(), [this, &acceptor](error_code ec, typename Protocol::socket sock) {
        // A closed acceptor ends the chain here: no further accept is armed.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) {
          // Out of descriptors: the pending connection stays queued; try again
          // shortly instead of spinning.
          auto retry = std::make_shared<asio::steady_timer>(acceptor.get_executor());
          // The wait handler holds a copy of `retry`, which keeps the timer alive until it fires.
          retry->expires_after(std::chrono::milliseconds(50));
          retry->async_wait([this, &acceptor, retry](error_code wait_ec) {
            if (!wait_ec && acceptor.is_open()) Accept<Protocol>(acceptor);
          });
          return;
        }
        constexpr bool kTCP = std::is_same_v<Protocol, tcp>;
        std::string peer;
        if constexpr (kTCP) {
          error_code peer_ec;
          auto remote = sock.remote_endpoint(peer_ec);
          // Peers whose address cannot be read share the name "?", and so one count of strangers.
          peer = peer_ec ? "?" : remote.address().to_string();
        }
        // Without a token to show, no one is a stranger.
        if (token_.empty()) peer.clear();
        bool admitted = Admit(kTCP);
        if (admitted && !peer.empty() && !JoinStrangers(peer)) {
          // Gives back the slot Admit took; without this each peer turned away here would use one
          // up for good.
          Release(kTCP);
          admitted = false;
        }
        if (admitted) {
          SetNoDelay(sock);
          if constexpr (kTCP) {
            ServeConnection(*this, std::move(sock), std::move(peer));
          } else {
            ServeConnection(*this, std::move(sock));
          }
        } else {
          error_code ignored;
          sock.close(ignored);
        }
        Accept<Protocol>(acceptor);
      });
}

void ServerImpl::RequestStop() {
  {
    // Under the lock the flag cannot change between Serve's test of it and its going to sleep,
    // which would lose the wakeup.
    std::lock_guard lock(mu_);
    stop_requested_ = true;
  }
  cv_.notify_all();
}

// ---- Server --------------------------------------------------------------------------

Server::Server() : Server(Options{}) {}
Server::Server(Options options) : impl_(std::make_unique<ServerImpl>(options)) {}
Server::~Server() {
  Stop();
  impl_->RemoveUnixSocket();  // bound but never served
}

namespace {
std::string AllowList(const std::vector<std::string>& methods) {
  std::string out;
  for (const auto& m : methods) out += (out.empty() ? "" : ", ") + m;
  return out;
}
}  // namespace

// The handler parts of a route; what the token rules set on it stays, in
// whichever order the calls come.
static void SetHandler(Route& r, Handler sync, AsyncHandler async,
                       const std::vector<std::string>& allow, bool onIOThread) {
  // One of the two is null. Both are assigned, so that registering a path again as the other kind
  // leaves no old handler behind.
  r.sync = std::move(sync);
  r.async = std::move(async);
  r.allow = AllowList(allow);
  r.onIOThread = onIOThread;
}

void Server::Handle(const std::string& path, Handler handler, std::vector<std::string> allow) {
  SetHandler(impl_->routes_[path], std::move(handler), nullptr, allow, false);
}

void Server::HandlePrefix(const std::string& prefix, Handler handler,
                          std::vector<std::string> allow) {
  SetHandler(impl_->prefix_routes_[prefix], std::move(handler), nullptr, allow, false);
}

void Server::Post(std::function<void()> task) {
  // There is no pool until Serve creates it; a task posted before that runs at once on the
  // caller's thread.
  if (!impl_->workers_) return task();
  impl_->workers_->Post(std::move(task));
}

void Server::HandleOnIOThread(const std::string& path, Handler handler,
                              std::vector<std::string> allow) {
  SetHandler(impl_->routes_[path], std::move(handler), nullptr, allow, true);
}

void Server::HandleAsync(const std::string& path, AsyncHandler handler,
                         std::vector<std::string> allow) {
  SetHandler(impl_->routes_[path], nullptr, std::move(handler), allow, false);
}

void Server::RequireBearerToken(std::string token, TokenRules rules) {
  // Accept reads token_ on an I/O thread without a lock, so set it before Serve. With an empty
  // token no peer is counted as a stranger.
  impl_->token_ = std::move(token);
  impl_->token_rules_ = std::move(rules);
}

Status Server::UseTLS(const std::string& certFile, const std::string& keyFile) {
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  error_code ec;
  // TLS 1.2 and later only; no renegotiation from clients.
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                  ec);
  if (ec) return Error(fmt::format("TLS options: {}", ec.message()));
  SSL_CTX_set_options(ctx.native_handle(), SSL_OP_NO_RENEGOTIATION);
  if (ctx.use_certificate_chain_file(certFile, ec)) {
    return Error(fmt::format("TLS certificate {}: {}", certFile, ec.message()));
  }
  if (ctx.use_private_key_file(keyFile, asio::ssl::context::pem, ec)) {
    return Error(fmt::format("TLS key {}: {}", keyFile, ec.message()));
  }
  // Both files can load and still not belong together; found here, that is a start-up error
  // instead of failing handshakes later.
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    return Error(fmt::format("TLS key {} does not match the certificate {}", keyFile, certFile));
  }
  impl_->tls_.emplace(std::move(ctx));
  return Status::Ok();
}

// operator[] creates the route if the path has no handler yet; SetHandler later fills in its own
// parts and leaves this flag alone.
void Server::ProtectWithToken(const std::string& path) { impl_->routes_[path].needsToken = true; }

void Server::KeepAliveForStrangers(const std::string& path) {
  impl_->routes_[path].strangersMayRepeat = true;
}

Result<int> Server::Bind(const std::string& addr) {
  std::string host, port;
  if (Status st = SplitHostPort(addr, &host, &port); !st.ok()) {
    return Error::Wrap("listen tcp", st.error());
  }
  error_code ec;
  tcp::resolver resolver(*impl_->iocs_[0]);
  // An empty host, as in ":8080", means all IPv4 interfaces. numeric_service takes port numbers
  // only, so "http" fails. If the name has several addresses, just the first is bound.
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return Error(fmt::format("listen tcp {}: lookup: {}", addr, ec ? ec.message() : "no address"));
  }
  tcp::endpoint ep = results.begin()->endpoint();
  auto& acc = impl_->tcp_acceptor_.emplace(*impl_->iocs_[0]);
  auto fail = [&](const char* step) {
    std::string msg = fmt::format("listen tcp {}: {}: {}", addr, step, ec.message());
    impl_->tcp_acceptor_.reset();
    return Error(msg, ec.value());
  };
  if (acc.open(ep.protocol(), ec)) return fail("socket");
  // SO_REUSEADDR only: with SO_REUSEPORT a second server on a busy port
  // would bind without error and share its connections.
  if (acc.set_option(tcp::acceptor::reuse_address(true), ec)) return fail("setsockopt");
  if (acc.bind(ep, ec)) return fail("bind");
  // A stack of many nodes registers at once: a deep backlog.
  if (acc.listen(asio::socket_base::max_listen_connections, ec)) return fail("listen");
  // Read back from the socket, because for port 0 the system picks the number.
  return static_cast<int>(acc.local_endpoint(ec).port());
}

Status Server::BindUnix(const std::string& path) {
  auto fail = [&](const std::string& why) {
    impl_->unix_acceptor_.reset();
    return Error(fmt::format("listen unix {}: {}", path, why));
  };
  error_code ec;
  struct stat st;
  // lstat does not follow links, so a symlink is refused as not being a socket, even if it leads
  // to one.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail("exists and is not a socket");
    unix_socket::socket probe(*impl_->iocs_[0]);
    probe.connect(unix_socket::endpoint(path), ec);
    if (!ec) return fail("another server is listening there");
    ::unlink(path.c_str());  // stale: left by a server that did not exit cleanly
  }
  auto& acc = impl_->unix_acceptor_.emplace(*impl_->iocs_[0]);
  if (acc.open(unix_socket(), ec)) return fail(ec.message());
  if (acc.bind(unix_socket::endpoint(path), ec)) return fail(ec.message());
  // Done before listen: a socket that is not listening yet refuses connects, so no client gets in
  // under the mode that bind left.
  if (::chmod(path.c_str(), 0600) != 0) return fail(strerror(errno));
  if (acc.listen(asio::socket_base::max_listen_connections, ec)) return fail(ec.message());
  if (::lstat(path.c_str(), &st) == 0) impl_->unix_inode_ = st.st_ino;
  impl_->unix_path_ = path;
  return Status::Ok();
}

void Server::StopOnSignals(std::vector<int> signals) { impl_->stop_signals_ = std::move(signals); }

Status Server::Serve() {
  ServerImpl& s = *impl_;
  if (!s.tcp_acceptor_ && !s.unix_acceptor_) return Error("server has no listener");
  {
    // The test and serving_ share one lock: a Stop that came earlier is seen here, and a later one
    // finds serving_ set and waits.
    std::lock_guard lock(s.mu_);
    if (s.stop_requested_) return Status::Ok();
    s.serving_ = true;
  }
  // Held connections are descriptors: take what the hard limit allows and
  // keep the cap below it.
  struct rlimit rl;
  s.max_connections_ = s.options_.max_connections;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    if (rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &rl);
      ::getrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur != RLIM_INFINITY) {
      // A limit of 1024 leaves room for 960 connections; with a limit of 64 or less, one is still
      // let in.
      rlim_t room = rl.rlim_cur > kReservedDescriptors ? rl.rlim_cur - kReservedDescriptors : 1;
      s.max_connections_ = std::min<size_t>(s.max_connections_, room);
    }
  }
  s.workers_ = std::make_unique<WorkerPool>(std::max<size_t>(1, s.options_.workers));
  if (s.tcp_acceptor_) s.Accept<tcp>(*s.tcp_acceptor_);
  if (s.unix_acceptor_) s.Accept<unix_socket>(*s.unix_acceptor_);
  if (!s.stop_signals_.empty()) {
    s.signals_.emplace(*s.iocs_[0]);
    for (int sig : s.stop_signals_) s.signals_->add(sig);
    s.signals_->async_wait([&s](error_code ec, int) {
      if (!ec) s.RequestStop();
    });
  }
  std::vector<std::thread> threads;
  for (auto& ioc : s.iocs_) {
    threads.emplace_back([&ioc] {
      // Without the guard, run() would return at once on a context that has no work yet, and
      // connections given to it later would not be served.
      auto guard = asio::make_work_guard(*ioc);
      ioc->run();
    });
  }
  {
    std::unique_lock lock(s.mu_);
    s.cv_.wait(lock, [&] { return s.stop_requested_; });
  }
  // No new connections, then no more handler work, then the connections.
  asio::post(*s.iocs_[0], [&s] {
    // Runs on the thread of iocs_[0], where the accept handlers use the acceptors too. If stop()
    // below comes first and this never runs, the resets further down close them instead.
    error_code ignored;
    if (s.tcp_acceptor_) s.tcp_acceptor_->close(ignored);
    if (s.unix_acceptor_) s.unix_acceptor_->close(ignored);
    if (s.signals_) s.signals_->cancel(ignored);
  });
  s.workers_->Stop();
  // stop() makes run() return in spite of the work guards and leaves queued handlers uncalled;
  // those are destroyed with their context.
  for (auto& ioc : s.iocs_) ioc->stop();
  for (auto& t : threads) t.join();
  s.CloseHeld();  // no I/O thread runs now
  // Destroying the contexts destroys the connections in their handlers.
  s.tcp_acceptor_.reset();
  // The acceptors and the signal set refer to iocs_[0], so they must go before that context is
  // replaced.
  s.unix_acceptor_.reset();
  s.signals_.reset();
  for (auto& ioc : s.iocs_) ioc = std::make_unique<asio::io_context>(1);
  s.RemoveUnixSocket();
  {
    std::lock_guard lock(s.mu_);
    s.serving_ = false;
  }
  s.cv_.notify_all();
  return Status::Ok();
}

// Must not be called on an I/O thread, for example from a HandleOnIOThread handler: it would wait
// for serving_ to clear while Serve waits to join that thread. RequestStop only asks and does not
// wait.
void Server::Stop() {
  ServerImpl& s = *impl_;
  std::unique_lock lock(s.mu_);
  s.stop_requested_ = true;
  s.cv_.notify_all();
  s.cv_.wait(lock, [&] { return !s.serving_; });
}

int64_t Server::ActiveConnections() const { return impl_->active_.load(); }

}  // namespace corvane::http
