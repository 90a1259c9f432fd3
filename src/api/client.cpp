/*
 * Turns a base URL into connection settings once, then makes one blocking HTTP exchange per call,
 * on a connection of its own. APIClient::New splits the URL and refuses one that the given trust
 * does not allow. Get, Post and Delete go through Send, which connects over a Unix socket, plain
 * TCP or TLS and hands the stream to Exchange. The request is written after the connection, and
 * with TLS the handshake, has succeeded. An HTTP status such as 404 or 500 is a reply here, not an
 * error.
 */
#include "api/client.h"

#include "home/paths.h"

#include <arpa/inet.h>

#include <cstdlib>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace corvane::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using boost::system::error_code;

// Longer than the server's 300-second hold of GET /api/flower/server.
constexpr std::chrono::seconds kReadTimeout{330};
constexpr std::chrono::seconds kConnectTimeout{10};
constexpr std::chrono::seconds kWriteTimeout{10};
constexpr const char* kUnixScheme = "unix:";

using UnixStream = beast::basic_stream<asio::local::stream_protocol>;

// One request on a connected stream; the connection is not reused.
template <class Stream>
Result<APIReply> Exchange(Stream& stream, bhttp::request<bhttp::string_body>& req,
                          const std::string& what) {
  error_code ec;
  beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
  bhttp::write(stream, req, ec);
  if (ec) return Error(fmt::format("{}: write: {}", what, ec.message()));
  beast::get_lowest_layer(stream).expires_after(kReadTimeout);
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  // Without this the parser fails a body larger than Beast's built-in limit.
  parser.body_limit(boost::none);  // our own server's replies
  bhttp::read(stream, buf, parser, ec);
  if (ec) return Error(fmt::format("{}: read: {}", what, ec.message()));
  // The reply is complete by now, so a failed shutdown is ignored.
  beast::get_lowest_layer(stream).socket().shutdown(asio::socket_base::shutdown_both, ec);
  return APIReply{static_cast<int>(parser.get().result_int()), std::move(parser.get().body())};
}

// Used for a failed name lookup or connect alone. Failures in the handshake, write or read carry
// no kUnavailable, as a server was there.
Error Unreachable(const std::string& what, const error_code& ec) {
  return Error(fmt::format("{}: connect: {}", what, ec.message()), ErrorCode::kUnavailable);
}

}  // namespace

APITrust DefaultAPITrust() {
  APITrust trust;
  const char* ca = std::getenv("CORVANE_API_CA");
  // An empty variable counts as unset. If the home path fails too, caFile stays empty and New
  // refuses https URLs.
  if (ca != nullptr && *ca != '\0') {
    trust.caFile = ca;
  } else if (auto path = home::LoginCAPath(); path.ok()) {
    trust.caFile = path.value();
  }
  const char* plain = std::getenv("CORVANE_ALLOW_HTTP");
  // Exactly "1" turns it on; "true" or "yes" leaves plain HTTP refused.
  trust.allowPlainHTTP = plain != nullptr && std::string_view(plain) == "1";
  return trust;
}

Result<APIClient> APIClient::New(const std::string& baseURL, std::string token,
                                 const APITrust& trust) {
  APIClient c;
  c.base_url_ = baseURL;
  c.token_ = std::move(token);
  // A prefix test: rfind from position 0 can match only at the start. This branch returns before
  // the trust checks, so a socket path needs neither a CA nor allowPlainHTTP, and prefix_ stays
  // empty.
  if (baseURL.rfind(kUnixScheme, 0) == 0) {
    c.unix_path_ = baseURL.substr(std::string_view(kUnixScheme).size());
    if (c.unix_path_.empty()) return Error(fmt::format("invalid server URL {}", baseURL));
    return c;
  }
  size_t scheme = baseURL.find("://");
  if (scheme == std::string::npos) return Error(fmt::format("invalid server URL {}", baseURL));
  std::string schemeName = baseURL.substr(0, scheme);
  if (schemeName == "https") {
    if (trust.caFile.empty()) {
      return Error(fmt::format("no certificate to check the server at {} against", baseURL));
    }
    c.tls_ = true;
    c.ca_file_ = trust.caFile;
  } else if (schemeName == "http") {
    if (!trust.allowPlainHTTP) {
      return Error(fmt::format(
          "refusing {}: plain HTTP would send the API token to whoever holds that address; "
          "use https:// (or, for a server started with --insecure-http, set "
          "CORVANE_ALLOW_HTTP=1)",
          baseURL));
    }
  } else {
    return Error(fmt::format("unsupported scheme in server URL {}", baseURL));
  }
  size_t pathStart = baseURL.find('/', scheme + 3);
  c.origin_ = baseURL.substr(0, pathStart);
  c.prefix_ = pathStart == std::string::npos ? "" : baseURL.substr(pathStart);
  std::string authority = c.origin_.substr(scheme + 3);
  if (authority.empty()) return Error(fmt::format("invalid server URL {}", baseURL));
  c.host_header_ = authority;
  // host, [v6host] or either with ":port"
  size_t colon = authority.rfind(':');
  size_t bracket = authority.rfind(']');
  // A colon inside brackets belongs to an IPv6 address. In "[::1]" the last colon is at 2, before
  // the bracket at 4, so there is no port; in "[::1]:8443" it is at 5 and splits the port off.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    c.host_ = authority.substr(0, colon);
    c.port_ = authority.substr(colon + 1);
  } else {
    c.host_ = authority;
    c.port_ = c.tls_ ? "443" : "80";
  }
  // The resolver, the certificate check and inet_pton take an IPv6 address without brackets;
  // host_header_ keeps them, as the Host field needs.
  if (c.host_.size() >= 2 && c.host_.front() == '[' && c.host_.back() == ']') {
    c.host_ = c.host_.substr(1, c.host_.size() - 2);
  }
  if (c.host_.empty() || c.port_.empty())
    return Error(fmt::format("invalid server URL {}", baseURL));
  return c;
}

// A null `body` sends no content type. The io_context and stream are local, so calls share no
// connection, and the settings they read are not changed here.
Result<APIReply> APIClient::Send(const std::string& method, const std::string& path,
                                 const std::string* body) const {
  std::string target = prefix_ + path;
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  // HTTP/1.1 requires a Host field, and a socket path has no host to put there.
  req.set(bhttp::field::host, unix_path_.empty() ? host_header_ : "localhost");
  req.set(bhttp::field::connection, "close");
  if (!token_.empty()) req.set(bhttp::field::authorization, "Bearer " + token_);
  // set replaces a field of the same name, so a later SetHeader wins over an earlier one and over
  // the fields above. The JSON content type is set afterwards and wins over both.
  for (const auto& [name, value] : headers_) req.set(name, value);
  if (body != nullptr) {
    req.set(bhttp::field::content_type, "application/json");
    req.body() = *body;
  }
  // Derives Content-Length from the body, so it must follow the last change to it.
  req.prepare_payload();

  asio::io_context ioc;
  error_code ec;
  if (!unix_path_.empty()) {
    std::string what = fmt::format("{} {}{}", method, base_url_, target);
    UnixStream stream(ioc);
    stream.expires_after(kConnectTimeout);
    stream.socket().connect(asio::local::stream_protocol::endpoint(unix_path_), ec);
    if (ec) return Unreachable(what, ec);
    return Exchange(stream, req, what);
  }
  std::string what = fmt::format("{} {}{}", method, origin_, target);
  asio::ip::tcp::resolver resolver(ioc);
  auto endpoints = resolver.resolve(host_, port_, ec);
  if (ec) return Unreachable(what, ec);
  if (!tls_) {
    beast::tcp_stream stream(ioc);
    stream.expires_after(kConnectTimeout);
    stream.connect(endpoints, ec);
    if (ec) return Unreachable(what, ec);
    // Turns off Nagle's delay for small writes. A failure costs only speed, so ec is not looked
    // at.
    stream.socket().set_option(asio::ip::tcp::no_delay(true), ec);
    return Exchange(stream, req, what);
  }
  // The pinned CA alone, and the URL's host checked against the
  // certificate's names: a peer that cannot prove itself never sees the
  // request, token included.
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1,
                  ec);
  ctx.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert, ec);
  // Read before connecting, so a missing CA file is reported as such and not as a failed
  // handshake.
  if (ctx.load_verify_file(ca_file_, ec)) {
    return Error(fmt::format(
        "{}: cannot read the login node's certificate authority {} ({}); `corvane init` or "
        "`corvane start` makes it",
        what, ca_file_, ec.message()));
  }
  ctx.set_verify_callback(asio::ssl::host_name_verification(host_), ec);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
  beast::get_lowest_layer(stream).expires_after(kConnectTimeout);
  beast::get_lowest_layer(stream).connect(endpoints, ec);
  if (ec) return Unreachable(what, ec);
  beast::get_lowest_layer(stream).socket().set_option(asio::ip::tcp::no_delay(true), ec);
  unsigned char addr[16];
  // The server name extension carries DNS names, not IP addresses, so it is left out when host_
  // parses as IPv4 or IPv6. The certificate is checked against host_ either way.
  const bool literal = ::inet_pton(AF_INET, host_.c_str(), addr) == 1 ||
                       ::inet_pton(AF_INET6, host_.c_str(), addr) == 1;
  if (!literal) SSL_set_tlsext_host_name(stream.native_handle(), host_.c_str());
  // Must stay ahead of Exchange, which writes the token: a certificate that fails verification
  // ends the call here.
  stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) {
    return Error(fmt::format(
        "{}: the server did not prove itself with the certificate of {} ({}); nothing was sent",
        what, ca_file_, ec.message()));
  }
  return Exchange(stream, req, what);
}

Result<APIReply> APIClient::Get(const std::string& path) const {
  return Send("GET", path, nullptr);
}

Result<APIReply> APIClient::Post(const std::string& path, const json::Value& body) const {
  std::string text = json::Encode(body);
  return Send("POST", path, &text);
}

Result<APIReply> APIClient::Delete(const std::string& path) const {
  return Send("DELETE", path, nullptr);
}

}  // namespace corvane::api
