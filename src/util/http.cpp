#include "util/http.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace corvane::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;

// A closing reply goes out, then what the client still sends is read and
// dropped for a while: closing with unread input would reset the connection
// and could destroy the reply before the client reads it.
constexpr std::chrono::seconds kLingerTime{1};
constexpr size_t kLingerBytes = 4 << 20;
// Descriptors kept free of connections: listeners, log files, the SLURM
// tools' pipes.
constexpr rlim_t kReservedDescriptors = 64;
constexpr size_t kHeadReadBytes = 2 << 10;
constexpr size_t kBodyReadBytes = 16 << 10;

const char* const kPlain = "text/plain; charset=utf-8";

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && !CaseInsensitiveLess{}(a, b) && !CaseInsensitiveLess{}(b, a);
}

Response TextReply(int status, const char* text) {
  Response res;
  res.status = status;
  res.set_content(text, kPlain);
  return res;
}

std::string Serialize(const Response& res, bool head_only, bool close) {
  std::string out;
  out.reserve(128 + res.body.size());
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(res.status));
  fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} {}\r\n", res.status,
                 std::string_view(reason.data(), reason.size()));
  for (const auto& [name, value] : res.headers) {
    if (EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Connection")) continue;
    fmt::format_to(std::back_inserter(out), "{}: {}\r\n", name, value);
  }
  fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", res.body.size());
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head_only) out += res.body;
  return out;
}

// ---- the request reader, shared by the server and the fuzzer ----------------------

// Reads one request at a time with Beast's parser: the head first, then,
// once the caller has accepted it, the body.
class RequestReader {
 public:
  enum Event { kNeedMore, kHead, kComplete, kRefused };

  void Reset() {
    parser_.emplace();
    parser_->header_limit(kMaxHeadBytes);
    parser_->body_limit(boost::none);  // checked after the token, see AcceptBody
    head_seen_ = false;
    request_ = Request{};
  }

  // Consumes what it can of `data`. kHead once, when the head is complete
  // and checked (request() holds it); kComplete when the body is in too.
  Event Feed(std::string_view data, size_t* consumed) {
    *consumed = 0;
    for (;;) {
      if (head_seen_ && parser_->is_done()) {
        request_.body = std::move(parser_->get().body());
        return kComplete;
      }
      error_code ec;
      size_t n = parser_->put(asio::buffer(data.data(), data.size()), ec);
      *consumed += n;
      data.remove_prefix(n);
      if (ec == bhttp::error::need_more) return kNeedMore;
      if (ec)
        return Refuse(ec == bhttp::error::header_limit ? 431
                      : ec == bhttp::error::body_limit ? 413
                                                       : 400);
      if (!head_seen_ && parser_->is_header_done()) {
        head_seen_ = true;
        return CheckHead();
      }
      if (parser_->is_done()) {
        request_.body = std::move(parser_->get().body());
        return kComplete;
      }
      if (n == 0) return kNeedMore;
    }
  }

  // Whether a body follows the head.
  bool HasBody() const { return parser_->chunked() || parser_->content_length().value_or(0) > 0; }
  // Call after kHead: false (413) for a declared length over the limit;
  // otherwise chunked bodies are counted against it as they arrive.
  bool AcceptBody() {
    if (parser_->content_length().value_or(0) > kMaxBodyBytes) {
      Refuse(413);
      return false;
    }
    parser_->body_limit(kMaxBodyBytes);
    return true;
  }
  bool KeepAlive() const { return parser_->get().keep_alive(); }
  bool IsHead() const { return request_.method == "HEAD"; }
  bool ExpectsContinue() const {
    auto it = request_.headers.find("Expect");
    return it != request_.headers.end() && EqualsIgnoreCase(it->second, "100-continue") &&
           parser_->get().version() == 11;
  }
  Request& request() { return request_; }
  int refused_status() const { return refused_; }

 private:
  Event Refuse(int status) {
    refused_ = status;
    return kRefused;
  }

  Event CheckHead() {
    const auto& msg = parser_->get();
    // HTTP/2 and later have other framing; 505 would be a server error.
    if (msg.version() != 10 && msg.version() != 11) return Refuse(400);
    if (msg.target().size() > kMaxLineBytes) return Refuse(414);
    request_.method = std::string(msg.method_string());
    request_.target = std::string(msg.target());
    request_.version = msg.version() == 11 ? "HTTP/1.1" : "HTTP/1.0";
    std::string_view target = request_.target;
    request_.path = DecodePath(target.substr(0, target.find('?')));
    for (const auto& field : msg) {
      auto name = field.name_string();
      auto value = field.value();
      if (name.size() + 2 + value.size() > kMaxLineBytes) return Refuse(431);
      request_.headers.emplace(std::string(name), std::string(value));
    }
    return kHead;
  }

  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bool head_seen_ = false;
  int refused_ = 0;
  Request request_;
};

Response RefusalReply(int status) {
  switch (status) {
    case 413:
      return TextReply(413, "request body too large\n");
    case 414:
      return TextReply(414, "request target too long\n");
    case 431:
      return TextReply(431, "request header fields too large\n");
    default:
      return TextReply(400, "bad request\n");
  }
}

// ---- worker threads ----------------------------------------------------------

class WorkerPool {
 public:
  explicit WorkerPool(size_t n) {
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { Run(); });
  }
  ~WorkerPool() { Stop(); }

  void Post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

  // Lets running tasks finish; queued ones are dropped.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      queue_.clear();
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

struct Route {
  Handler sync;
  AsyncHandler async;
  std::string allow;        // "GET, POST" or empty
  bool onIOThread = false;  // `sync` never blocks: no trip through the pool
  bool needsToken = false;  // outside /api/, yet only for the token's holder
};

}  // namespace

// ---- the server --------------------------------------------------------------------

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
    if (auth.size() <= kScheme.size() || !StartsWith(auth, kScheme)) return false;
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
    auto it = routes_.find(path);
    return it == routes_.end() ? nullptr : &it->second;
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
  std::string token_;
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

namespace {

using TLSStream = asio::ssl::stream<tcp::socket>;

template <class Socket>
inline constexpr bool kIsTLS = std::is_same_v<Socket, TLSStream>;

// The client's address, IPv4 clients of a dual-stack socket as plain IPv4.
std::string PeerAddress(tcp::socket& sock) {
  error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return "";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}
std::string PeerAddress(unix_socket::socket&) { return ""; }
std::string PeerAddress(TLSStream& sock) { return PeerAddress(sock.next_layer()); }

// One client connection. All of its members are touched only on the thread
// of its io_context; replies from workers are posted there.
template <class Socket>
class Connection : public std::enable_shared_from_this<Connection<Socket>> {
 public:
  // `strangerPeer`: the TCP peer's address when the server wants a token,
  // counted among that peer's strangers until the token is shown. The unix
  // socket reaches only the owner.
  Connection(ServerImpl& srv, Socket sock, bool tcp = false, std::string strangerPeer = "")
      : srv_(srv),
        sock_(std::move(sock)),
        timer_(sock_.get_executor()),
        buf_(kMaxHeadBytes + (16 << 10)),
        tcp_(tcp),
        peer_(std::move(strangerPeer)),
        stranger_(!peer_.empty()) {}

  ~Connection() {
    if (pending_) pending_->Abandon();
    DropHeadBytes();
    if (stranger_) srv_.LeaveStrangers(peer_);
    srv_.Release(tcp_);
  }

  auto executor() { return sock_.get_executor(); }

  void Start() {
    reader_.Reset();
    phase_ = Phase::kHead;
    // The handshake counts against the head's deadline: a peer that stalls
    // in it is closed like one that stalls in its head.
    Arm(HeadTimeout());
    if constexpr (kIsTLS<Socket>) {
      sock_.async_handshake(asio::ssl::stream_base::server,
                            [self = this->shared_from_this()](error_code ec) {
                              if (self->phase_ == Phase::kClosed) return;
                              if (ec) return self->Close();
                              self->Read();
                            });
    } else {
      Read();
    }
  }

 private:
  enum class Phase { kIdle, kHead, kBody, kHandling, kWriting, kLinger, kClosed };

  void Arm(std::chrono::steady_clock::duration after) {
    uint64_t gen = ++timer_gen_;
    timer_.expires_after(after);
    timer_.async_wait([self = this->shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->timer_gen_) return;
      self->OnTimer();
    });
  }
  void Disarm() {
    ++timer_gen_;
    timer_.cancel();
  }

  void OnTimer() {
    if (phase_ == Phase::kHandling && expire_reply_) {
      // The handler's own bound (a long poll's): its fallback reply goes out.
      Response res = std::move(*expire_reply_);
      expire_reply_.reset();
      if (pending_) pending_->Send(std::move(res));
      return;
    }
    if (phase_ == Phase::kHandling) return;
    Close();
  }

  // Waits for readability without a buffer; false where that cannot be
  // done (TLS: the stream's own buffer may hold the next bytes, and readable
  // bytes may be half a record, so it reads as usual).
  template <class OnRead>
  bool WaitReadable(OnRead& on_read, size_t room) {
    if constexpr (kIsTLS<Socket>) {
      return false;
    } else {
      // Readiness says the client sent more (pipelining) or went away.
      buf_.shrink_to_fit();
      sock_.async_wait(Socket::wait_read, [self = this->shared_from_this(), room,
                                           on_read = std::move(on_read)](error_code ec) mutable {
        if (ec) return on_read(ec, 0);
        size_t avail = self->sock_.available(ec);
        if (ec) return on_read(ec, 0);
        if (avail == 0) return on_read(asio::error::eof, 0);  // readable and empty: closed
        size_t n =
            self->sock_.read_some(self->buf_.prepare(std::min({room, avail, kHeadReadBytes})), ec);
        on_read(ec, n);
      });
      return true;
    }
  }

  void Read() {
    if (reading_ || eof_ || phase_ == Phase::kClosed) return;
    size_t room = buf_.max_size() - buf_.size();
    if (room == 0) return;  // read on once the buffered requests are served
    reading_ = true;
    auto on_read = [self = this->shared_from_this()](error_code ec, size_t n) {
      self->reading_ = false;
      self->OnRead(ec, n);
    };
    if (phase_ == Phase::kLinger) {
      if (!scratch_) scratch_ = std::make_unique<char[]>(kBodyReadBytes);
      sock_.async_read_some(asio::buffer(scratch_.get(), kBodyReadBytes), std::move(on_read));
    } else if (phase_ == Phase::kHandling && buf_.size() == 0 && WaitReadable(on_read, room)) {
      // A held request keeps no read buffer: thousands of them wait at once.
    } else {
      // Small reads between bodies: thousands of held connections each keep
      // their buffer.
      size_t want = phase_ == Phase::kBody ? kBodyReadBytes : kHeadReadBytes;
      sock_.async_read_some(buf_.prepare(std::min(room, want)), std::move(on_read));
    }
  }

  void OnRead(error_code ec, size_t n) {
    if (phase_ == Phase::kClosed) return;
    // A TLS peer that closes without close_notify has still stopped sending.
    if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
    if (phase_ == Phase::kLinger) {
      lingered_ += n;
      if (ec || lingered_ > kLingerBytes) return Close();
      return Read();
    }
    if (ec == asio::error::eof &&
        ((phase_ == Phase::kHandling && route_ && route_->sync) || phase_ == Phase::kWriting)) {
      // Done sending, maybe still reading: the reply goes out, then the
      // connection closes. A held request ends instead, below: its client
      // is taken to be gone.
      eof_ = true;
      keep_alive_ = false;
      closing_ = true;
      return;
    }
    if (ec) return Close();
    buf_.commit(n);
    if (phase_ == Phase::kIdle) {
      phase_ = Phase::kHead;
      Arm(HeadTimeout());
    } else if (phase_ == Phase::kBody) {
      Arm(kTransferTimeout);
    }
    if (phase_ == Phase::kHead && tcp_) {
      head_counted_ += n;
      if (!srv_.AddHeadBytes(n) && stranger_) {
        // Heads in the making hold too much memory: strangers go first.
        Reply(TextReply(503, "server busy\n"), true);
        return Read();
      }
    }
    Process();
    Read();
  }

  // Parses what is buffered, as far as the current request allows.
  void Process() {
    while (phase_ == Phase::kHead || phase_ == Phase::kBody) {
      auto data = buf_.data();
      size_t used = 0;
      auto ev =
          reader_.Feed(std::string_view(static_cast<const char*>(data.data()), data.size()), &used);
      buf_.consume(used);
      switch (ev) {
        case RequestReader::kNeedMore:
          return;
        case RequestReader::kRefused:
          return Reply(RefusalReply(reader_.refused_status()), true);
        case RequestReader::kHead:
          OnHead();
          break;
        case RequestReader::kComplete:
          return Dispatch();
      }
    }
  }

  void OnHead() {
    Request& req = reader_.request();
    DropHeadBytes();
    head_only_ = reader_.IsHead();
    keep_alive_ = reader_.KeepAlive();
    route_ = srv_.Find(req.path);
    if (stranger_ && req.has_header("Authorization") && srv_.Authorized(req)) {
      // The owner (or an agent): the stranger's limits no longer apply.
      stranger_ = false;
      srv_.LeaveStrangers(peer_);
    }
    // A stranger gets one request per connection, /health excepted.
    if (stranger_ && req.path != "/health") keep_alive_ = false;
    if ((StartsWith(req.path, "/api/") || (route_ && route_->needsToken)) &&
        !srv_.Authorized(req)) {
      Response res;
      res.set_header("WWW-Authenticate", "Bearer");
      WriteJSON(res, 401, json::Value{{"error", "unauthorized"}});
      // A body from a stranger is not read.
      return Reply(std::move(res), reader_.HasBody());
    }
    if (reader_.HasBody() && !reader_.AcceptBody()) {
      return Reply(RefusalReply(413), true);
    }
    if (reader_.HasBody() && reader_.ExpectsContinue()) {
      Write("HTTP/1.1 100 Continue\r\n\r\n");
    }
    phase_ = Phase::kBody;
    Arm(kTransferTimeout);
  }

  void Dispatch() {
    phase_ = Phase::kHandling;
    Disarm();
    auto req = std::make_shared<Request>(std::move(reader_.request()));
    req->peer = PeerAddress(sock_);
    reader_.Reset();
    if (buf_.size() == 0) buf_.shrink_to_fit();
    if (!route_) {
      Response res;
      res.status = 404;
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_content("404 page not found\n", kPlain);
      return Reply(std::move(res), false);
    }
    if (route_->onIOThread) {
      Response res;
      route_->sync(*req, res);
      return Reply(std::move(res), false);
    }
    std::weak_ptr<Connection> weak = this->shared_from_this();
    auto exec = sock_.get_executor();
    uint64_t serial = ++exchange_;
    pending_ = std::make_shared<Responder>([weak, exec, serial](Response res) {
      if (auto self = weak.lock()) {
        asio::post(exec, [self, serial, res = std::move(res)]() mutable {
          if (self->exchange_ == serial) self->OnReply(std::move(res));
        });
      }
    });
    pending_->SetExpirer([weak, exec, serial](std::chrono::milliseconds after, Response fallback) {
      if (auto self = weak.lock()) {
        asio::post(exec, [self, serial, after, fallback = std::move(fallback)]() mutable {
          if (self->phase_ != Phase::kHandling || self->exchange_ != serial) return;
          self->expire_reply_ = std::move(fallback);
          self->Arm(after);
        });
      }
    });
    hold_ = this->shared_from_this();
    srv_.Hold(this, [this] { Close(); });
    const Route* route = route_;
    auto responder = pending_;
    srv_.workers_->Post([route, req, responder] {
      if (route->async) return route->async(*req, responder);
      Response res;
      route->sync(*req, res);
      responder->Send(std::move(res));
    });
    Read();  // notices a client that goes away, and buffers pipelined requests
  }

  void OnReply(Response res) {
    if (phase_ != Phase::kHandling) return;
    pending_.reset();
    expire_reply_.reset();
    Reply(std::move(res), closing_);
    Unhold();  // the write in flight keeps the connection now
  }

  void Reply(Response res, bool close) {
    if (res.status == 405 && route_ && !route_->allow.empty())
      res.set_header("Allow", route_->allow);
    closing_ = close || !keep_alive_;
    phase_ = Phase::kWriting;
    Arm(kTransferTimeout);
    Write(Serialize(res, head_only_, closing_));
  }

  void Write(std::string data) {
    out_.push_back(std::move(data));
    if (out_.size() == 1) WriteFront();
  }

  void WriteFront() {
    asio::async_write(
        sock_, asio::buffer(out_.front()),
        [self = this->shared_from_this()](error_code ec, size_t) { self->OnWritten(ec); });
  }

  void OnWritten(error_code ec) {
    if (phase_ == Phase::kClosed) return;
    if (ec) return Close();
    out_.pop_front();
    if (!out_.empty()) return WriteFront();
    if (phase_ != Phase::kWriting) return;  // an interim 100 Continue
    if (closing_) return Linger();
    NextRequest();
  }

  void NextRequest() {
    reader_.Reset();
    route_ = nullptr;
    head_only_ = false;
    if (buf_.size() == 0) {
      phase_ = Phase::kIdle;
      Arm(stranger_ ? std::chrono::steady_clock::duration(srv_.options_.stranger_timeout)
                    : std::chrono::steady_clock::duration(kIdleTimeout));
    } else {
      phase_ = Phase::kHead;
      Arm(HeadTimeout());
      Process();
    }
    Read();
  }

  void Linger() {
    if (eof_) return Close();
    phase_ = Phase::kLinger;
    error_code ignored;
    sock_.lowest_layer().shutdown(asio::socket_base::shutdown_send, ignored);
    buf_.clear();
    DropHeadBytes();
    Arm(kLingerTime);
    Read();  // the read in flight, if any, lands in the buffer: dropped
  }

  void Close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    Disarm();
    if (pending_) {
      pending_->Abandon();
      pending_.reset();
    }
    error_code ignored;
    sock_.lowest_layer().close(ignored);
    Unhold();  // last: may end this object
  }

  void Unhold() {
    if (!hold_) return;
    srv_.Unhold(this);
    auto last = std::move(hold_);
  }

  std::chrono::steady_clock::duration HeadTimeout() const {
    auto t = srv_.options_.head_timeout;
    if (stranger_) t = std::min(t, srv_.options_.stranger_timeout);
    return t;
  }
  void DropHeadBytes() {
    if (head_counted_ == 0) return;
    srv_.DropHeadBytes(head_counted_);
    head_counted_ = 0;
  }

  ServerImpl& srv_;
  Socket sock_;
  asio::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  boost::beast::flat_buffer buf_;
  std::unique_ptr<char[]> scratch_;
  size_t lingered_ = 0;
  RequestReader reader_;
  Phase phase_ = Phase::kHead;
  bool reading_ = false;
  bool eof_ = false;
  uint64_t exchange_ = 0;  // tells a late reply or bound from the current one's
  bool head_only_ = false;
  bool keep_alive_ = true;
  bool closing_ = false;
  const Route* route_ = nullptr;
  std::shared_ptr<Responder> pending_;
  std::shared_ptr<Connection> hold_;  // set while a reply is owed
  std::optional<Response> expire_reply_;
  std::deque<std::string> out_;
  bool tcp_ = false;
  std::string peer_;
  bool stranger_ = false;
  size_t head_counted_ = 0;  // this connection's share of the head bytes
};

void SetNoDelay(tcp::socket& s) {
  error_code ignored;
  // Small replies must not wait for the peer's delayed ACK.
  s.set_option(tcp::no_delay(true), ignored);
}
void SetNoDelay(unix_socket::socket&) {}

}  // namespace

template <class Protocol>
void ServerImpl::Accept(typename Protocol::acceptor& acceptor) {
  acceptor.async_accept(NextContext(), [this, &acceptor](error_code ec,
                                                         typename Protocol::socket sock) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors: the pending connection stays queued; try again
      // shortly instead of spinning.
      auto retry = std::make_shared<asio::steady_timer>(acceptor.get_executor());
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
      peer = peer_ec ? "?" : remote.address().to_string();
    }
    // Without a token to show, no one is a stranger.
    if (token_.empty()) peer.clear();
    bool admitted = Admit(kTCP);
    if (admitted && !peer.empty() && !JoinStrangers(peer)) {
      Release(kTCP);
      admitted = false;
    }
    if (admitted) {
      SetNoDelay(sock);
      if constexpr (kTCP) {
        if (tls_) {
          auto conn = std::make_shared<Connection<TLSStream>>(
              *this, TLSStream(std::move(sock), *tls_), true, std::move(peer));
          asio::post(conn->executor(), [conn] { conn->Start(); });
          Accept<Protocol>(acceptor);
          return;
        }
        auto conn = std::make_shared<Connection<typename Protocol::socket>>(*this, std::move(sock),
                                                                            true, std::move(peer));
        asio::post(conn->executor(), [conn] { conn->Start(); });
      } else {
        auto conn = std::make_shared<Connection<typename Protocol::socket>>(*this, std::move(sock));
        asio::post(conn->executor(), [conn] { conn->Start(); });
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
    std::lock_guard lock(mu_);
    stop_requested_ = true;
  }
  cv_.notify_all();
}

// ---- values and helpers ------------------------------------------------------------

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

bool Request::has_header(std::string_view name) const {
  return headers.find(std::string(name)) != headers.end();
}

std::string Request::get_header_value(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? "" : it->second;
}

void Response::set_header(const std::string& name, std::string value) {
  headers.erase(name);
  headers.emplace(name, std::move(value));
}

void Response::set_content(std::string content, std::string content_type) {
  body = std::move(content);
  set_header("Content-Type", std::move(content_type));
}

std::string Response::get_header_value(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? "" : it->second;
}

Responder::Responder(SendFn send) : send_(std::move(send)) {}
Responder::~Responder() = default;

void Responder::Finish(std::unique_lock<std::mutex>& lock) {
  done_ = true;
  auto hooks = std::move(on_done_);
  on_done_.clear();
  expire_ = nullptr;
  lock.unlock();
  for (auto& fn : hooks) fn();
}

void Responder::Send(Response res) {
  std::unique_lock lock(mu_);
  if (done_) return;
  SendFn send = std::move(send_);
  send_ = nullptr;
  done_ = true;
  lock.unlock();
  if (send) send(std::move(res));
  lock.lock();
  Finish(lock);
}

void Responder::Abandon() {
  std::unique_lock lock(mu_);
  if (done_ && on_done_.empty()) return;
  send_ = nullptr;
  Finish(lock);
}

void Responder::OnDone(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (!done_) {
    on_done_.push_back(std::move(fn));
    return;
  }
  lock.unlock();
  fn();
}

bool Responder::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

void Responder::SetExpirer(ExpireFn fn) {
  std::lock_guard lock(mu_);
  expire_ = std::move(fn);
}

void Responder::Expire(std::chrono::milliseconds after, Response fallback) {
  std::unique_lock lock(mu_);
  if (done_) return;
  if (!expire_) {
    // Not behind a connection (a test, the fuzzer): nothing times out.
    return;
  }
  ExpireFn fn = expire_;
  lock.unlock();
  fn(after, std::move(fallback));
}

void WriteJSON(Response& res, int status, const json::Value& body) {
  res.status = status;
  res.set_content(json::Encode(body), "application/json");
}

void WriteJSONAsText(Response& res, int status, const json::Value& body) {
  res.status = status;
  res.set_content(json::Encode(body), kPlain);
}

void MethodNotAllowed(Response& res) {
  res.status = 405;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content("Method not allowed\n", kPlain);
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

std::string DecodePath(std::string_view path) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      int hi = hex(path[i + 1]), lo = hex(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(path[i]);
  }
  return out;
}

ParsedRequest ParseRequest(std::string_view data, size_t piece) {
  if (piece == 0) piece = data.size();
  ParsedRequest out;
  RequestReader reader;
  reader.Reset();
  // Bytes arrive `piece` at a time; what the parser leaves stays buffered,
  // as on a connection.
  std::string buffered;
  size_t offered = 0;
  auto ev = RequestReader::kNeedMore;
  for (;;) {
    size_t used = 0;
    ev = reader.Feed(buffered, &used);
    buffered.erase(0, used);
    out.consumed += used;
    if (ev == RequestReader::kHead) {
      if (reader.HasBody() && !reader.AcceptBody()) {
        ev = RequestReader::kRefused;
        break;
      }
      continue;
    }
    if (ev != RequestReader::kNeedMore || offered == data.size()) break;
    size_t n = std::min(piece, data.size() - offered);
    buffered.append(data.substr(offered, n));
    offered += n;
  }
  switch (ev) {
    case RequestReader::kComplete:
      out.outcome = ParsedRequest::kComplete;
      out.request = std::move(reader.request());
      break;
    case RequestReader::kRefused:
      out.outcome = ParsedRequest::kRefused;
      out.status = reader.refused_status();
      break;
    default:
      out.outcome = ParsedRequest::kNeedMore;
  }
  return out;
}

bool TokenEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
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

void Server::Handle(const std::string& path, Handler handler, std::vector<std::string> allow) {
  impl_->routes_[path] = Route{std::move(handler), nullptr, AllowList(allow)};
}

void Server::Post(std::function<void()> task) {
  if (!impl_->workers_) return task();
  impl_->workers_->Post(std::move(task));
}

void Server::HandleOnIOThread(const std::string& path, Handler handler,
                              std::vector<std::string> allow) {
  impl_->routes_[path] = Route{std::move(handler), nullptr, AllowList(allow), true};
}

void Server::HandleAsync(const std::string& path, AsyncHandler handler,
                         std::vector<std::string> allow) {
  impl_->routes_[path] = Route{nullptr, std::move(handler), AllowList(allow)};
}

void Server::RequireBearerToken(std::string token) { impl_->token_ = std::move(token); }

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
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    return Error(fmt::format("TLS key {} does not match the certificate {}", keyFile, certFile));
  }
  impl_->tls_.emplace(std::move(ctx));
  return Status::Ok();
}

void Server::ProtectWithToken(const std::string& path) { impl_->routes_[path].needsToken = true; }

Result<int> Server::Bind(const std::string& addr) {
  std::string host, port;
  if (Status st = SplitHostPort(addr, &host, &port); !st.ok()) {
    return Error::Wrap("listen tcp", st.error());
  }
  error_code ec;
  tcp::resolver resolver(*impl_->iocs_[0]);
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
  return static_cast<int>(acc.local_endpoint(ec).port());
}

Status Server::BindUnix(const std::string& path) {
  auto fail = [&](const std::string& why) {
    impl_->unix_acceptor_.reset();
    return Error(fmt::format("listen unix {}: {}", path, why));
  };
  error_code ec;
  struct stat st;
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
    error_code ignored;
    if (s.tcp_acceptor_) s.tcp_acceptor_->close(ignored);
    if (s.unix_acceptor_) s.unix_acceptor_->close(ignored);
    if (s.signals_) s.signals_->cancel(ignored);
  });
  s.workers_->Stop();
  for (auto& ioc : s.iocs_) ioc->stop();
  for (auto& t : threads) t.join();
  s.CloseHeld();  // no I/O thread runs now
  // Destroying the contexts destroys the connections in their handlers.
  s.tcp_acceptor_.reset();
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

void Server::Stop() {
  ServerImpl& s = *impl_;
  std::unique_lock lock(s.mu_);
  s.stop_requested_ = true;
  s.cv_.notify_all();
  s.cv_.wait(lock, [&] { return !s.serving_; });
}

int64_t Server::ActiveConnections() const { return impl_->active_.load(); }

}  // namespace corvane::http
