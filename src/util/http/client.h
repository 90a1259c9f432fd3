#pragma once

// One HTTPS request to a server that must prove itself with a certificate of
// a CA handed in, for the name or address asked for; the system's CAs are
// never trusted.

#include <chrono>
#include <cstdint>
#include <string>

#include "util/http/message.h"
#include "util/result.h"

namespace corvane::http {

struct ClientRequest {
  std::string method = "POST";
  std::string host;  // a name or an IP address: what the certificate must name
  int64_t port = 443;
  std::string target;  // "/v1/..."
  Headers headers;     // besides Host, Content-Length and Connection
  std::string body;
  std::string caFile;  // PEM: the only CA the server's certificate may come from
  // The whole exchange, connection and handshake included.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

struct ClientReply {
  int status = 0;
  Headers headers;
  std::string body;
};

// Sends `req` over TLS and reads the reply (a body of 1 MiB at most). A
// server that does not prove itself gets nothing: no header, no body. Errors
// name the request by method, host, port and target, never by its headers.
Result<ClientReply> SendOverTLS(const ClientRequest& req);

}  // namespace corvane::http
