#include "util/http/client.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <exception>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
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

bool IsIPAddress(const std::string& host) {
  unsigned char addr[16];
  return ::inet_pton(AF_INET, host.c_str(), addr) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// The handshake fails unless the certificate names `host`: its IP address
// entry for an address, its DNS name for a name.
bool ExpectName(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (IsIPAddress(host)) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1 &&
         SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

asio::awaitable<void> Exchange(asio::ssl::context& ctx, const ClientRequest& req,
                               const std::string& what, std::optional<Result<ClientReply>>& out) {
  auto exec = co_await asio::this_coro::executor;
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  asio::ip::tcp::resolver resolver(exec);
  auto endpoints = co_await resolver.async_resolve(req.host, std::to_string(req.port), token);
  if (ec) {
    out = Error(fmt::format("{}: resolve: {}", what, ec.message()), ErrorCode::kUnavailable);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(exec, ctx);
  // One deadline for all that follows.
  beast::get_lowest_layer(stream).expires_after(req.timeout);
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, token);
  if (ec) {
    out = Error(fmt::format("{}: connect: {}", what, ec.message()), ErrorCode::kUnavailable);
    co_return;
  }
  beast::get_lowest_layer(stream).socket().set_option(asio::ip::tcp::no_delay(true), ec);
  if (!ExpectName(stream.native_handle(), req.host)) {
    out = Error(fmt::format("{}: cannot ask for a certificate of {}", what, req.host));
    co_return;
  }
  co_await stream.async_handshake(asio::ssl::stream_base::client, token);
  if (ec) {
    out =
        Error(fmt::format("{}: the server did not prove itself with a certificate of {} for {} "
                          "({}); nothing was sent",
                          what, req.caFile, req.host, ec.message()));
    co_return;
  }
  bhttp::request<bhttp::string_body> msg;
  msg.method_string(req.method);
  msg.target(req.target);
  msg.version(11);
  msg.set(bhttp::field::host, JoinHostPort(req.host, req.port));
  msg.set(bhttp::field::connection, "close");
  for (const auto& [name, value] : req.headers) msg.insert(name, value);
  msg.body() = req.body;
  msg.prepare_payload();
  co_await bhttp::async_write(stream, msg, token);
  if (ec) {
    out = Error(fmt::format("{}: write: {}", what, ec.message()));
    co_return;
  }
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kMaxReplyBody);
  co_await bhttp::async_read(stream, buf, parser, token);
  // A server that closes without close_notify has still sent its reply.
  if (ec && ec != asio::ssl::error::stream_truncated) {
    out = Error(fmt::format("{}: read: {}", what, ec.message()));
    co_return;
  }
  ClientReply reply;
  auto& res = parser.get();
  reply.status = static_cast<int>(res.result_int());
  for (const auto& field : res) {
    reply.headers.emplace(std::string(field.name_string()), std::string(field.value()));
  }
  reply.body = std::move(res.body());
  beast::get_lowest_layer(stream).socket().shutdown(asio::socket_base::shutdown_both, ec);
  out = std::move(reply);
}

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
  ctx.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert, ec);
  if (ctx.load_verify_file(req.caFile, ec)) {
    return Error(fmt::format("{}: cannot read the certificate authority {}: {}", what, req.caFile,
                             ec.message()));
  }
  std::optional<Result<ClientReply>> out;
  asio::io_context ioc;
  asio::co_spawn(ioc, Exchange(ctx, req, what, out), [&out, &what](std::exception_ptr e) {
    if (e && !out) out = Error(fmt::format("{}: failed", what));
  });
  // The stream's deadline ends a slow exchange; this bounds the name lookup too.
  ioc.run_for(req.timeout + std::chrono::seconds(1));
  if (!out) {
    return Error(fmt::format("{}: no reply within {} ms", what, req.timeout.count()),
                 ErrorCode::kUnavailable);
  }
  return std::move(*out);
}

}  // namespace corvane::http
