#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <httplib.h>

#include "util/json.h"
#include "util/result.h"

namespace corvane::http {

using Request = httplib::Request;
using Response = httplib::Response;
using Handler = std::function<void(const Request&, Response&)>;

inline constexpr size_t kMaxBodyBytes = 1 << 20;

// Status, "application/json" and one compact JSON value plus "\n".
void WriteJSON(Response& res, int status, const json::Value& body);
// The registration endpoints' error replies: a JSON body that goes out with
// the default label for unlabelled text.
void WriteJSONAsText(Response& res, int status, const json::Value& body);
// 405 "Method not allowed" with its two headers.
void MethodNotAllowed(Response& res);

// Compares in time that depends only on the lengths.
bool TokenEquals(std::string_view a, std::string_view b);

// Splits "host:port" the way listeners expect: a bracketed IPv6 host, or one
// colon at most outside brackets.
Status SplitHostPort(const std::string& addr, std::string* host, std::string* port);

// An HTTP/1.1 server whose routes match paths exactly and accept every method
// (each handler checks the method itself). Every connection is served on a
// thread of its own, so a request held for minutes delays no other one.
// Paths under /api/ require "Authorization: Bearer <token>" when a token is set.
class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Handle(const std::string& path, Handler handler);
  void RequireBearerToken(std::string token);

  // Binds `addr` ("host:port"); port 0 picks a free one. Returns the port.
  Result<int> Bind(const std::string& addr);
  // Serves until Stop(). REQUIRES: Bind succeeded.
  Status Serve();
  void Stop();
  // Connections being served now.
  static int64_t ActiveConnections();

 private:
  void Dispatch(const Request& req, Response& res);
  void DispatchWithBody(const Request& req, Response& res, const httplib::ContentReader& reader);
  bool Authorized(const Request& req) const;

  httplib::Server svr_;
  std::map<std::string, Handler> routes_;
  std::string token_;
  std::atomic<int> listen_fd_{-1};
};

}  // namespace corvane::http
