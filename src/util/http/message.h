#pragma once

// Requests and responses as handlers see them, and the small helpers that
// fill in common replies.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace corvane::http {

// Header fields, names compared without regard to case.
struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

struct Request {
  std::string method;   // as sent, case kept
  std::string target;   // as sent
  std::string path;     // target up to "?", %XX decoded
  std::string version;  // "HTTP/1.1"
  Headers headers;      // values exactly as sent
  std::string body;
  std::string peer;  // the client's IP address ("10.0.0.5", "::1"); "" on a unix socket

  bool HasHeader(std::string_view name) const;
  // The first value of `name`, or "".
  std::string HeaderValue(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Let go of once the reply has been handed to its connection (its bytes
  // given to the socket), or dropped because the connection is gone; a
  // WhenReleased handle here tells the sender it may go on.
  std::vector<std::shared_ptr<const void>> held_until_sent;

  // Replaces any value of `name`.
  void SetHeader(const std::string& name, std::string value);
  void SetContent(std::string content, std::string content_type);
  std::string HeaderValue(std::string_view name) const;
};

using Handler = std::function<void(const Request&, Response&)>;

// A handle that runs `fn` once its last copy goes, on the thread that lets
// go of it: `fn` must not block.
std::shared_ptr<const void> WhenReleased(std::function<void()> fn);

// Status, "application/json" and one compact JSON value plus "\n".
void WriteJSON(Response& res, int status, const json::Value& body);
// The registration endpoints' error replies: a JSON body that goes out with
// the default label for unlabelled text.
void WriteJSONAsText(Response& res, int status, const json::Value& body);
// 405 "Method not allowed" with its two headers (the server adds Allow).
void MethodNotAllowed(Response& res);

// Compares in time that depends only on the lengths.
bool TokenEquals(std::string_view a, std::string_view b);

// Splits "host:port" the way listeners expect: a bracketed IPv6 host, or one
// colon at most outside brackets.
Status SplitHostPort(const std::string& addr, std::string* host, std::string* port);

// Decodes %XX in a request path; a malformed escape is kept as it is.
std::string DecodePath(std::string_view path);

// The label of plain-text bodies.
inline constexpr const char* kPlainText = "text/plain; charset=utf-8";

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// `status` with `text` as a plain-text body.
Response TextReply(int status, const char* text);

// The bytes of `res` on the wire: every header but Content-Length and
// Connection as set, those two from the body and `close`; no body for a
// HEAD request (`headOnly`).
std::string Serialize(const Response& res, bool headOnly, bool close);

}  // namespace corvane::http
