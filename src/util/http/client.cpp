/*
 * Sends one HTTPS request and blocks until the reply, an error or the time limit. SendOverTLS
 * prepares a TLS context that trusts the caller's CA file alone, then runs an Exchange on an
 * io_context of its own. Each completion handler starts the next step: resolve, connect,
 * handshake, write, read. A step that fails sets the shared result and starts nothing more, so the
 * io_context runs out of work and the caller wakes early. A result still empty after the run means
 * that time ran out.
 */
#include "util/http/client.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <optional>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "util/netinfo.h"

namespace corvane::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using boost::system::error_code;

constexpr size_t kMaxReplyBody = 1 << 20;

// The handshake fails unless the certificate names `host`: its IP address
// entry for an address, its DNS name for a name.
bool ExpectName(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An address returns here without SNI, which carries DNS names only.
  if (IsIPAddress(host)) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  // A wildcard must be a whole label: *.example.com can match, www*.example.com cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1 &&
         SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

// One exchange, step by step on one io_context; `out` is set when it ends.
class Exchange {
 public:
  Exchange(asio::io_context& ioc, asio::ssl::context& ctx, const ClientRequest& req,
           const std::string& what, std::optional<Result<ClientReply>>& out)
      : req_(req), what_(what), out_(out), resolver_(ioc), stream_(ioc, ctx) {}

  void Start() {
    resolver_.async_resolve(req_.host, std::to_string(req_.port),
                            [this](error_code ec, asio::ip::tcp::resolver::results_type found) {
                              if (ec) return Fail("resolve", ec, ErrorCode::kUnavailable);
                              Connect(found);
                            });
  }

 private:
  // Ends the exchange simply by starting no further step. The text reads like "<what_>: connect:
  // Connection refused".
  void Fail(const char* step, const error_code& ec, ErrorCode code = ErrorCode::kOther) {
    out_ = Error(fmt::format("{}: {}: {}", what_, step, ec.message()), code);
  }

  void Connect(const asio::ip::tcp::resolver::results_type& endpoints) {
    // One deadline for all that follows.
    beast::get_lowest_layer(stream_).expires_after(req_.timeout);
    // Tries the resolved endpoints in turn until one accepts, all under the one deadline.
    beast::get_lowest_layer(stream_).async_connect(
        endpoints, [this](error_code ec, const asio::ip::tcp::endpoint&) {
          if (ec) return Fail("connect", ec, ErrorCode::kUnavailable);
          beast::get_lowest_layer(stream_).socket().set_option(asio::ip::tcp::no_delay(true), ec);
          // Must come before the handshake: SNI travels in its first message, and the expected
          // name is checked while it runs.
          if (!ExpectName(stream_.native_handle(), req_.host)) {
            out_ = Error(fmt::format("{}: cannot ask for a certificate of {}", what_, req_.host));
            return;
          }
          stream_.async_handshake(asio::ssl::stream_base::client,
                                  [this](error_code hec) { Handshaken(hec); });
        });
  }

  void Handshaken(const error_code& ec) {
    if (ec) {
      // Any handshake failure ends up here, a timeout as well as a bad certificate; the message in
      // parentheses tells them apart.
      out_ =
          Error(fmt::format("{}: the server did not prove itself with a certificate of {} for {} "
                            "({}); nothing was sent",
                            what_, req_.caFile, req_.host, ec.message()));
      return;
    }
    msg_.method_string(req_.method);
    msg_.target(req_.target);
    msg_.version(11);
    msg_.set(bhttp::field::host, JoinHostPort(req_.host, req_.port));
    msg_.set(bhttp::field::connection, "close");
    // insert adds where set replaces, so a Host or Connection among these headers would go out a
    // second time.
    for (const auto& [name, value] : req_.headers) msg_.insert(name, value);
    msg_.body() = req_.body;
    // Needs the method and body in place: it derives Content-Length from them, 2 for a body of
    // "{}".
    msg_.prepare_payload();
    bhttp::async_write(stream_, msg_, [this](error_code wec, size_t) {
      if (wec) return Fail("write", wec);
      // Set before the read starts; a body above 1,048,576 bytes then fails it with an error.
      parser_.body_limit(kMaxReplyBody);
      bhttp::async_read(stream_, buf_, parser_, [this](error_code rec, size_t) { Read(rec); });
    });
  }

  void Read(const error_code& ec) {
    // A server that closes without close_notify has still sent its reply.
    if (ec && ec != asio::ssl::error::stream_truncated) return Fail("read", ec);
    ClientReply reply;
    auto& res = parser_.get();
    reply.status = static_cast<int>(res.result_int());
    for (const auto& field : res) {
      reply.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    }
    reply.body = std::move(res.body());
    error_code ignored;
    // The reply is already in hand, so a failed shutdown changes nothing.
    beast::get_lowest_layer(stream_).socket().shutdown(asio::socket_base::shutdown_both, ignored);
    out_ = std::move(reply);
  }

  // These three refer to the caller's objects, which must outlive the exchange.
  const ClientRequest& req_;
  const std::string& what_;
  std::optional<Result<ClientReply>>& out_;
  asio::ip::tcp::resolver resolver_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  // Members, not locals: the asynchronous write and read use them after the function that started
  // them has returned.
  bhttp::request<bhttp::string_body> msg_;
  beast::flat_buffer buf_;
  bhttp::response_parser<bhttp::string_body> parser_;
};

}  // namespace

Result<ClientReply> SendOverTLS(const ClientRequest& req) {
  const std::string what =
      fmt::format("{} https://{}{}", req.method, JoinHostPort(req.host, req.port), req.target);
  error_code ec;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1,
                  ec);
  // Without verify_peer a client would complete the handshake whatever certificate it was shown.
  ctx.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert, ec);
  // Read anew on each call, so a replaced CA file counts from the next request.
  if (ctx.load_verify_file(req.caFile, ec)) {
    return Error(fmt::format("{}: cannot read the certificate authority {}: {}", what, req.caFile,
                             ec.message()));
  }
  std::optional<Result<ClientReply>> out;
  asio::io_context ioc;
  // Declared after ioc and out, hence destroyed before them. Handlers hold a bare pointer to it,
  // which is sound because they run only inside run_for below; those left over at a timeout are
  // discarded uncalled.
  Exchange exchange(ioc, ctx, req, what, out);
  exchange.Start();
  // The stream's deadline ends a slow exchange; this bounds the name lookup too.
  ioc.run_for(req.timeout + std::chrono::seconds(1));
  if (!out) {
    return Error(fmt::format("{}: no reply within {} ms", what, req.timeout.count()),
                 ErrorCode::kUnavailable);
  }
  return std::move(*out);
}

}  // namespace corvane::http
