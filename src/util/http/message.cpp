/*
 * Looks up header fields, fills in replies and turns them into HTTP/1.1 bytes, and takes addresses
 * and request paths apart. CaseInsensitiveLess orders the Headers multimap, so lookups, SetHeader
 * and EqualsIgnoreCase agree on when two names are the same. The reply helpers set a status and go
 * through SetContent, which keeps body and Content-Type in step; Serialize then derives
 * Content-Length from that body.
 */
#include "util/http/message.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include <fmt/format.h>
#include <boost/beast/http/status.hpp>

namespace corvane::http {

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // tolower is undefined for negative values other than EOF, and char may be signed, so a byte
    // such as 0xE9 must become an unsigned char first.
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

bool Request::HasHeader(std::string_view name) const {
  return headers.find(std::string(name)) != headers.end();
}

std::string Request::HeaderValue(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? "" : it->second;
}

void Response::SetHeader(const std::string& name, std::string value) {
  // emplace on a multimap would add a second field beside the old one; erase drops all values
  // under the name, in whatever case they were set.
  headers.erase(name);
  headers.emplace(name, std::move(value));
}

void Response::SetContent(std::string content, std::string content_type) {
  body = std::move(content);
  SetHeader("Content-Type", std::move(content_type));
}

namespace {

class ReleaseHook {
 public:
  explicit ReleaseHook(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~ReleaseHook() {
    if (fn_) fn_();
  }
  // A copy would run fn_ a second time when it is destroyed; handles are shared through the
  // shared_ptr instead.
  ReleaseHook(const ReleaseHook&) = delete;
  ReleaseHook& operator=(const ReleaseHook&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace

std::shared_ptr<const void> WhenReleased(std::function<void()> fn) {
  return std::make_shared<const ReleaseHook>(std::move(fn));
}

std::string Response::HeaderValue(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? "" : it->second;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && !CaseInsensitiveLess{}(a, b) && !CaseInsensitiveLess{}(b, a);
}

Response TextReply(int status, const char* text) {
  Response res;
  res.status = status;
  res.SetContent(text, kPlainText);
  return res;
}

std::string Serialize(const Response& res, bool headOnly, bool close) {
  std::string out;
  out.reserve(128 + res.body.size());
  auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(res.status));
  fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} {}\r\n", res.status,
                 std::string_view(reason.data(), reason.size()));
  for (const auto& [name, value] : res.headers) {
    // Left out so that a value set by a handler cannot contradict the body's real length or the
    // `close` decision.
    if (EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Connection")) continue;
    fmt::format_to(std::back_inserter(out), "{}: {}\r\n", name, value);
  }
  fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", res.body.size());
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!headOnly) out += res.body;
  return out;
}

void WriteJSON(Response& res, int status, const json::Value& body) {
  res.status = status;
  res.SetContent(json::Encode(body), "application/json");
}

void WriteJSONAsText(Response& res, int status, const json::Value& body) {
  res.status = status;
  res.SetContent(json::Encode(body), kPlainText);
}

void MethodNotAllowed(Response& res) {
  res.status = 405;
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.SetContent("Method not allowed\n", kPlainText);
}

Status SplitHostPort(const std::string& addr, std::string* host, std::string* port) {
  auto fail = [&](const char* why) { return Error(fmt::format("address {}: {}", addr, why)); };
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    // The last colon must directly follow the bracket: "[::1]:80" has "]" at 4 and that colon at
    // 5, but in "[::1]" the last colon is at 2.
    if (close + 1 != colon) return fail("missing port in address");
    *host = addr.substr(1, close - 1);
  } else {
    *host = addr.substr(0, colon);
    // The split is at the last colon, so a bare "::1" gives the host ":" and is refused here
    // instead of passing as port 1.
    if (host->find(':') != std::string::npos) return fail("too many colons in address");
  }
  *port = addr.substr(colon + 1);
  return Status::Ok();
}

std::string DecodePath(std::string_view path) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    // Two characters must follow the "%", so a cut-off "%4" is copied as it is. Decoding is a
    // single pass: "%2541" gives "%41", not "A".
    if (path[i] == '%' && i + 2 < path.size()) {
      int hi = hex(path[i + 1]), lo = hex(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(path[i]);
  }
  return out;
}

bool TokenEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered without an early exit, so the time taken does not tell how many
  // leading bytes matched.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace corvane::http
