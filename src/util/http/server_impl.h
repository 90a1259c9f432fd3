#pragma once

// The server's shared state, for the server and its connections only: the
// routes, the token, the I/O contexts, the connection slots and the
// strangers' budgets, the listeners and the held connections.

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>

#include "util/http/server.h"
#include "util/http/worker_pool.h"

namespace corvane::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;

struct Route {
  Handler sync;
  AsyncHandler async;
  std::string allow;        // "GET, POST" or empty
  bool onIOThread = false;  // `sync` never blocks: no trip through the pool
  bool needsToken = false;  // outside the token's prefix, yet only for its holder
  bool strangersMayRepeat = false;
};

class ServerImpl {
 public:
  explicit ServerImpl(Server::Options options) : options_(options) {
    size_t n = options_.io_threads;
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    for (size_t i = 0; i < n; ++i) iocs_.push_back(std::make_unique<asio::io_context>(1));
  }

  bool Authorized(const Request& req) const {
    if (token_.empty()) return true;
    // Only the exact bytes sent count: no decoding of any kind.
    auto found = req.headers.find("Authorization");
    if (found == req.headers.end()) return false;
    const std::string& auth = found->second;
    static const std::string kScheme = "Bearer ";
    if (auth.size() <= kScheme.size() || auth.compare(0, kScheme.size(), kScheme) != 0)
      return false;
    return TokenEquals(std::string_view(auth).substr(kScheme.size()), token_);
  }

  asio::io_context& NextContext() {
    return *iocs_[next_ioc_.fetch_add(1, std::memory_order_relaxed) % iocs_.size()];
  }

  // Takes a slot for a new connection, or false at the cap. TCP stops short
  // of the slots kept for the unix socket.
  bool Admit(bool tcp) {
    size_t cap = max_connections_;
    if (tcp) cap = cap > options_.reserved_unix ? cap - options_.reserved_unix : 1;
    std::atomic<int64_t>& counter = tcp ? tcp_active_ : unix_active_;
    int64_t n = counter.fetch_add(1, std::memory_order_relaxed);
    int64_t total = active_.fetch_add(1, std::memory_order_relaxed);
    if (static_cast<size_t>(n) >= cap || static_cast<size_t>(total) >= max_connections_) {
      counter.fetch_sub(1, std::memory_order_relaxed);
      active_.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    return true;
  }
  void Release(bool tcp) {
    (tcp ? tcp_active_ : unix_active_).fetch_sub(1, std::memory_order_relaxed);
    active_.fetch_sub(1, std::memory_order_relaxed);
  }

  // A TCP connection from `peer` that has not shown the token yet; false
  // when that peer holds its share of such connections already.
  bool JoinStrangers(const std::string& peer) {
    std::lock_guard lock(peers_mu_);
    size_t& n = strangers_[peer];
    if (n >= options_.max_strangers_per_peer) return false;
    ++n;
    return true;
  }
  void LeaveStrangers(const std::string& peer) {
    std::lock_guard lock(peers_mu_);
    auto it = strangers_.find(peer);
    if (it != strangers_.end() && --it->second == 0) strangers_.erase(it);
  }

  // Counts `n` more head bytes; false when the bound is passed.
  bool AddHeadBytes(size_t n) {
    size_t total = head_bytes_.fetch_add(n, std::memory_order_relaxed) + n;
    return total <= options_.max_buffered_head_bytes;
  }
  void DropHeadBytes(size_t n) { head_bytes_.fetch_sub(n, std::memory_order_relaxed); }

  const Route* Find(const std::string& path) const {
    if (auto it = routes_.find(path); it != routes_.end()) return &it->second;
    for (const auto& [prefix, route] : prefix_routes_) {
      if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) {
        return &route;
      }
    }
    return nullptr;
  }

  template <class Protocol>
  void Accept(typename Protocol::acceptor& acceptor);
  void RequestStop();

  // Removes the socket file if it is still the one bound here.
  void RemoveUnixSocket() {
    if (unix_path_.empty()) return;
    struct stat st;
    if (::lstat(unix_path_.c_str(), &st) == 0 && st.st_ino == unix_inode_) {
      ::unlink(unix_path_.c_str());
    }
    unix_path_.clear();
  }

  // Connections that owe a reply keep themselves alive (no read or timer
  // may be pending then); they are listed so a stop can end them.
  void Hold(const void* key, std::function<void()> close) {
    std::lock_guard lock(held_mu_);
    held_[key] = std::move(close);
  }
  void Unhold(const void* key) {
    std::lock_guard lock(held_mu_);
    held_.erase(key);
  }
  void CloseHeld() {
    std::map<const void*, std::function<void()>> held;
    {
      std::lock_guard lock(held_mu_);
      held = held_;
    }
    for (auto& [key, close] : held) close();
  }

  Server::Options options_;
  size_t max_connections_ = 0;
  std::map<std::string, Route> routes_;
  std::map<std::string, Route> prefix_routes_;  // by prefix, for paths under it
  std::string token_;
  Server::TokenRules token_rules_;
  std::vector<std::unique_ptr<asio::io_context>> iocs_;
  std::atomic<size_t> next_ioc_{0};
  std::atomic<int64_t> active_{0};
  std::atomic<int64_t> tcp_active_{0};
  std::atomic<int64_t> unix_active_{0};
  std::atomic<size_t> head_bytes_{0};
  std::mutex peers_mu_;
  std::map<std::string, size_t> strangers_;  // per peer address
  std::unique_ptr<WorkerPool> workers_;
  std::optional<tcp::acceptor> tcp_acceptor_;
  std::optional<asio::ssl::context> tls_;  // set: the TCP listener speaks TLS only
  std::optional<unix_socket::acceptor> unix_acceptor_;
  std::string unix_path_;
  ino_t unix_inode_ = 0;
  std::optional<asio::signal_set> signals_;
  std::vector<int> stop_signals_;

  std::mutex held_mu_;
  std::map<const void*, std::function<void()>> held_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_requested_ = false;
  bool serving_ = false;
};

}  // namespace corvane::http
