#pragma once

// Reading requests off a connection's bytes, within the limits: the server's
// reader, and the same reader over a buffer for the fuzzer.

#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "util/http/limits.h"
#include "util/http/message.h"

namespace corvane::http {

// Reads one request at a time with Beast's parser: the head first, then,
// once the caller has accepted it, the body.
class RequestReader {
 public:
  enum Event { kNeedMore, kHead, kComplete, kRefused };

  void Reset();
  // Consumes what it can of `data`. kHead once, when the head is complete
  // and checked (Parsed() holds it); kComplete when the body is in too.
  Event Feed(std::string_view data, size_t* consumed);

  // Whether a body follows the head.
  bool HasBody() const;
  // Call after kHead: false (413) for a declared length over the limit;
  // otherwise chunked bodies are counted against it as they arrive.
  bool AcceptBody();
  bool KeepAlive() const;
  bool IsHead() const { return request_.method == "HEAD"; }
  bool ExpectsContinue() const;
  Request& Parsed() { return request_; }
  int RefusedStatus() const { return refused_; }

 private:
  Event Refuse(int status);
  Event CheckHead();

  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  bool head_seen_ = false;
  bool line_seen_ = false;  // the request line is parsed
  int refused_ = 0;
  Request request_;
};

// The reply to a request refused with `status` (400, 413, 414 or 431).
Response RefusalReply(int status);

// One request read from the front of `data`, as the server reads it.
struct ParsedRequest {
  enum Outcome { kComplete, kNeedMore, kRefused } outcome = kNeedMore;
  int status = 0;  // for kRefused: what the server answers before closing
  Request request;
  size_t consumed = 0;
};
// Parses without a token check or routes, handing the parser `piece` bytes
// at a time (0: all at once): what the fuzzer drives.
ParsedRequest ParseRequest(std::string_view data, size_t piece = 0);

}  // namespace corvane::http
