#include "util/http/connection.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "util/http/reader.h"
#include "util/http/server_impl.h"

namespace corvane::http {
namespace {

using boost::system::error_code;

// A closing reply goes out, then what the client still sends is read and
// dropped for a while: closing with unread input would reset the connection
// and could destroy the reply before the client reads it.
constexpr std::chrono::seconds kLingerTime{1};
constexpr size_t kLingerBytes = 4 << 20;
constexpr size_t kHeadReadBytes = 2 << 10;
constexpr size_t kBodyReadBytes = 16 << 10;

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

  auto Executor() { return sock_.get_executor(); }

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

  // A request moves its connection's deadline several times. The timer is
  // moved only for a deadline earlier than it fires; otherwise it fires,
  // finds the deadline later or gone and waits again, so a request on a
  // kept-alive connection costs the timer queue nothing.
  void Arm(std::chrono::steady_clock::duration after) {
    deadline_ = std::chrono::steady_clock::now() + after;
    if (timer_pending_ && timer_.expiry() <= *deadline_) return;
    WaitUntil(*deadline_);
  }
  void Disarm() { deadline_.reset(); }
  void WaitUntil(std::chrono::steady_clock::time_point at) {
    uint64_t gen = ++timer_gen_;
    timer_pending_ = true;
    timer_.expires_at(at);  // a wait pending ends with a generation gone by
    timer_.async_wait([self = this->shared_from_this(), gen](error_code ec) {
      if (gen != self->timer_gen_) return;
      self->timer_pending_ = false;
      if (ec || !self->deadline_) return;
      if (std::chrono::steady_clock::now() < *self->deadline_) {
        return self->WaitUntil(*self->deadline_);
      }
      self->deadline_.reset();
      self->OnTimer();
    });
  }
  // Lets go of the connection the pending wait holds.
  void StopTimer() {
    deadline_.reset();
    ++timer_gen_;
    timer_pending_ = false;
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
      Arm(srv_.options_.transfer_timeout);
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
          return Reply(RefusalReply(reader_.RefusedStatus()), true);
        case RequestReader::kHead:
          OnHead();
          break;
        case RequestReader::kComplete:
          return Dispatch();
      }
    }
  }

  void OnHead() {
    Request& req = reader_.Parsed();
    DropHeadBytes();
    head_only_ = reader_.IsHead();
    keep_alive_ = reader_.KeepAlive();
    route_ = srv_.Find(req.path);
    if (stranger_ && req.HasHeader("Authorization") && srv_.Authorized(req)) {
      // The owner (or an agent): the stranger's limits no longer apply.
      stranger_ = false;
      srv_.LeaveStrangers(peer_);
    }
    // A stranger gets one request per connection, but on the routes that
    // allow more.
    if (stranger_ && !(route_ && route_->strangersMayRepeat)) keep_alive_ = false;
    const Server::TokenRules& rules = srv_.token_rules_;
    const bool guarded = (!rules.prefix.empty() && req.path.rfind(rules.prefix, 0) == 0) ||
                         (route_ && route_->needsToken);
    if (guarded && !srv_.Authorized(req)) {
      Response res;
      res.SetHeader("WWW-Authenticate", "Bearer");
      res.SetContent(rules.refusal_body, "application/json");
      res.status = 401;
      if (rules.on_refused) rules.on_refused(req.path);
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
    Arm(srv_.options_.transfer_timeout);
  }

  void Dispatch() {
    phase_ = Phase::kHandling;
    Disarm();
    auto req = std::make_shared<Request>(std::move(reader_.Parsed()));
    if (!peer_address_) peer_address_ = PeerAddress(sock_);
    req->peer = *peer_address_;
    reader_.Reset();
    if (buf_.size() == 0) buf_.shrink_to_fit();
    if (!route_) {
      Response res;
      res.status = 404;
      res.SetHeader("X-Content-Type-Options", "nosniff");
      res.SetContent("404 page not found\n", kPlainText);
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
      res.SetHeader("Allow", route_->allow);
    closing_ = close || !keep_alive_;
    phase_ = Phase::kWriting;
    Arm(srv_.options_.transfer_timeout);
    Write(Serialize(res, head_only_, closing_));
    // Handed over: a sender waiting for that may go on.
    res.held_until_sent.clear();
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
                    : std::chrono::steady_clock::duration(srv_.options_.idle_timeout));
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
    StopTimer();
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
  bool timer_pending_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::optional<std::string> peer_address_;  // asked of the socket once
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

}  // namespace

void ServeConnection(ServerImpl& srv, tcp::socket sock, std::string strangerPeer) {
  if (srv.tls_) {
    auto conn = std::make_shared<Connection<TLSStream>>(srv, TLSStream(std::move(sock), *srv.tls_),
                                                        true, std::move(strangerPeer));
    asio::post(conn->Executor(), [conn] { conn->Start(); });
    return;
  }
  auto conn = std::make_shared<Connection<tcp::socket>>(srv, std::move(sock), true,
                                                        std::move(strangerPeer));
  asio::post(conn->Executor(), [conn] { conn->Start(); });
}

void ServeConnection(ServerImpl& srv, unix_socket::socket sock) {
  auto conn = std::make_shared<Connection<unix_socket::socket>>(srv, std::move(sock));
  asio::post(conn->Executor(), [conn] { conn->Start(); });
}

}  // namespace corvane::http
