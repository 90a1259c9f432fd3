#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace corvane::api {

// A reply from the control server.
struct APIReply {
  int status = 0;
  std::string body;
};

// How the client proves the server before the token goes out.
struct APITrust {
  // "https://" servers must present a certificate issued by this CA (PEM)
  // for the URL's host; nothing else is trusted, the system's CAs neither.
  std::string caFile;
  // "http://" sends the token in clear to whoever holds the address: refused
  // unless asked for (a server started with --insecure-http).
  bool allowPlainHTTP = false;
};

// The trust of this home: the login node's CA (CORVANE_API_CA, else
// config/tls/ca.crt), and plain HTTP only with CORVANE_ALLOW_HTTP=1, which
// the job script of a server started with --insecure-http exports.
APITrust DefaultAPITrust();

// Talks to the control server at a base URL ("https://host:port", optionally
// with a path prefix, "unix:<socket path>", or "http://host:port" when the
// trust allows it); endpoint paths are appended to it as they are, so a base
// ending in "/" gives a double slash. Sends the API token when there is one,
// and only after the server proved itself. Waits as long as the server holds
// a request.
class APIClient {
 public:
  static Result<APIClient> New(const std::string& baseURL, std::string token,
                               const APITrust& trust = {});

  // A request that found no server to connect to fails with
  // ErrorCode::kUnavailable, so callers can tell "nothing there" from a
  // failed exchange.
  Result<APIReply> Get(const std::string& path) const;
  Result<APIReply> Post(const std::string& path, const json::Value& body) const;
  Result<APIReply> Delete(const std::string& path) const;

  // Sends `name: value` with every request from now on.
  void SetHeader(std::string name, std::string value) {
    headers_.emplace_back(std::move(name), std::move(value));
  }

 private:
  Result<APIReply> Send(const std::string& method, const std::string& path,
                        const std::string* body) const;
  std::string base_url_;
  std::string origin_;  // scheme://host:port
  std::string prefix_;  // path part of the base URL
  std::string host_, port_, host_header_;
  std::string unix_path_;  // set for a unix: URL
  bool tls_ = false;
  std::string ca_file_;
  std::string token_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace corvane::api
