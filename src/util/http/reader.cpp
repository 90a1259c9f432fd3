/*
 * Drives Beast's parser over bytes as they arrive and turns the result into a Request or a refusal
 * status. Reset must come before the first Feed and between requests. Feed stops once at the head,
 * where CheckHead applies the line limits and copies the fields; the caller then calls AcceptBody
 * if HasBody says so, and feeds on until kComplete. ParseRequest runs that same sequence over a
 * buffer.
 */
#include "util/http/reader.h"

#include <algorithm>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

namespace corvane::http {
namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

}  // namespace

void RequestReader::Reset() {
  // A Beast parser handles one message, so each request gets a new one.
  parser_.emplace();
  parser_->header_limit(kMaxHeadBytes);
  parser_->body_limit(boost::none);  // checked after the token, see AcceptBody
  head_seen_ = false;
  line_seen_ = false;
  request_ = Request{};
}

RequestReader::Event RequestReader::Feed(std::string_view data, size_t* consumed) {
  *consumed = 0;
  for (;;) {
    // A request without a body is already done when kHead goes out. The next Feed ends here, even
    // with no new data, and leaves the bytes it was given unconsumed: they belong to the next
    // request.
    if (head_seen_ && parser_->is_done()) {
      request_.body = std::move(parser_->get().body());
      return kComplete;
    }
    error_code ec;
    size_t n = parser_->put(boost::asio::buffer(data.data(), data.size()), ec);
    *consumed += n;
    data.remove_prefix(n);
    if (!head_seen_ && n > 0) line_seen_ = true;
    if (ec == bhttp::error::need_more) return kNeedMore;
    if (ec == bhttp::error::header_limit) {
      // The parser takes in the request line before the fields: if it took
      // nothing, the head ran out inside the request line, so the target is
      // what is too long.
      return Refuse(line_seen_ ? 431 : 414);
    }
    if (ec) return Refuse(ec == bhttp::error::body_limit ? 413 : 400);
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

bool RequestReader::HasBody() const {
  return parser_->chunked() || parser_->content_length().value_or(0) > 0;
}

bool RequestReader::AcceptBody() {
  // A declared length of 1048576 passes, 1048577 does not. A chunked body declares no length,
  // counts as 0 here and is held to the limit set below.
  if (parser_->content_length().value_or(0) > kMaxBodyBytes) {
    Refuse(413);
    return false;
  }
  parser_->body_limit(kMaxBodyBytes);
  return true;
}

bool RequestReader::KeepAlive() const { return parser_->get().keep_alive(); }

bool RequestReader::ExpectsContinue() const {
  // Interim replies came with HTTP/1.1, so the field is ignored in a 1.0 request.
  auto it = request_.headers.find("Expect");
  return it != request_.headers.end() && EqualsIgnoreCase(it->second, "100-continue") &&
         parser_->get().version() == 11;
}

RequestReader::Event RequestReader::Refuse(int status) {
  refused_ = status;
  return kRefused;
}

RequestReader::Event RequestReader::CheckHead() {
  const auto& msg = parser_->get();
  // HTTP/2 and later have other framing; 505 would be a server error.
  if (msg.version() != 10 && msg.version() != 11) return Refuse(400);
  if (msg.target().size() > kMaxLineBytes) return Refuse(414);
  request_.method = std::string(msg.method_string());
  request_.target = std::string(msg.target());
  request_.version = msg.version() == 11 ? "HTTP/1.1" : "HTTP/1.0";
  std::string_view target = request_.target;
  // Cut at "?" before decoding, so an escaped one stays in the path: "/a%3Fb?c" gives "/a?b".
  request_.path = DecodePath(target.substr(0, target.find('?')));
  for (const auto& field : msg) {
    auto name = field.name_string();
    auto value = field.value();
    // The 2 is for ": " between name and value: a 10-byte name leaves room for a value of 8180
    // bytes.
    if (name.size() + 2 + value.size() > kMaxLineBytes) return Refuse(431);
    request_.headers.emplace(std::string(name), std::string(value));
  }
  return kHead;
}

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
        // ev still says kHead here; AcceptBody has already stored the 413 that RefusedStatus
        // returns below.
        ev = RequestReader::kRefused;
        break;
      }
      // Feeds again before adding bytes: the body, or the end of a request without one, may
      // already be in hand.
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
      out.request = std::move(reader.Parsed());
      break;
    case RequestReader::kRefused:
      out.outcome = ParsedRequest::kRefused;
      out.status = reader.RefusedStatus();
      break;
    default:
      out.outcome = ParsedRequest::kNeedMore;
  }
  return out;
}

}  // namespace corvane::http
