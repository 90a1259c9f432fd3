// The server's request reader on arbitrary bytes: whole, and again as the
// network may deliver it, a few bytes at a time. A request read one way is
// read the same the other way; both stay within the limits and never read
// past the input. (A bad head may be refused before it is complete, or once
// it is: that part may differ.)
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check.h"
#include "util/http/reader.h"

namespace http = corvane::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size; the rest is what the client sent.
  size_t piece = 1 + data[0] % 17;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  http::ParsedRequest whole = http::ParseRequest(input);
  http::ParsedRequest pieces = http::ParseRequest(input, piece);

  for (const auto* p : {&whole, &pieces}) {
    CHECK(p->consumed <= input.size());
    if (p->outcome == http::ParsedRequest::kRefused) {
      CHECK(p->status == 400 || p->status == 413 || p->status == 414 || p->status == 431);
    }
    if (p->outcome == http::ParsedRequest::kComplete) {
      const http::Request& r = p->request;
      CHECK(r.body.size() <= http::kMaxBodyBytes);
      CHECK(r.version == "HTTP/1.1" || r.version == "HTTP/1.0");
      CHECK(!r.method.empty());
      CHECK(r.target.size() <= http::kMaxLineBytes);
      CHECK(r.path.size() <= r.target.size());
      for (const auto& [name, value] : r.headers) {
        CHECK(name.size() + value.size() + 2 <= http::kMaxLineBytes);
      }
    }
  }
  const bool whole_done = whole.outcome == http::ParsedRequest::kComplete;
  const bool pieces_done = pieces.outcome == http::ParsedRequest::kComplete;
  CHECK(whole_done == pieces_done);
  if (whole_done) {
    CHECK(whole.consumed == pieces.consumed);
    CHECK(whole.request.method == pieces.request.method);
    CHECK(whole.request.target == pieces.request.target);
    CHECK(whole.request.path == pieces.request.path);
    CHECK(whole.request.headers == pieces.request.headers);
    CHECK(whole.request.body == pieces.request.body);
  }
  return 0;
}
