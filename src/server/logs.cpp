// GET /api/logs: the current stack job's output, or one of its nodes' logs,
// for the status page (the CLI reads the files itself on the shared home).
#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

#include "home/paths.h"
#include "server/control_server.h"
#include "util/path.h"

namespace corvane::server {
namespace {

// A whole log is sent only up to this; the tail keeps the latest output.
constexpr int64_t kMaxLogBytes = 8 << 20;

// The value of `key` in the target's query, or "".
std::string QueryValue(const std::string& target, std::string_view key) {
  size_t q = target.find('?');
  if (q == std::string::npos) return "";
  std::string_view query(target);
  query.remove_prefix(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.substr(0, key.size()) == key && pair.size() > key.size() && pair[key.size()] == '=') {
      return std::string(pair.substr(key.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

}  // namespace

void ControlServer::HandleLogs(const http::Request& req, http::Response& res) {
  if (req.method != "GET") return http::MethodNotAllowed(res);
  // `stack` names the stack; without it, the default one.
  std::string name = QueryValue(req.target, "stack");
  if (name.empty()) name = api::kDefaultStackName;
  if (!api::IsStackName(name)) {
    return http::WriteJSON(res, 400, api::ErrorReply("stack is a stack name"));
  }
  FlowerStackManager* stack = stacks_.Find(name);
  auto state = stack ? stack->GetState() : std::nullopt;
  if (!state) return http::WriteJSON(res, 404, api::ErrorReply("no stack"));
  const std::string stream = QueryValue(req.target, "stream");
  if (!stream.empty() && stream != "out" && stream != "err") {
    return http::WriteJSON(res, 400, api::ErrorReply("stream is out or err"));
  }
  int64_t tail = kMaxLogBytes;
  if (std::string t = QueryValue(req.target, "tail"); !t.empty()) {
    tail = 0;
    for (char c : t) {
      if (c < '0' || c > '9')
        return http::WriteJSON(res, 400, api::ErrorReply("tail is a byte count"));
      // More than there can be is the most there is.
      tail = std::min(tail * 10 + (c - '0'), kMaxLogBytes);
    }
  }
  // A node's log is named by its host: a plain name only, so the path stays
  // in the job's log directory. A node has one log: `stream` is not read.
  const std::string node = QueryValue(req.target, "node");
  if (!node.empty() && !home::IsPlainName(node)) {
    return http::WriteJSON(res, 400, api::ErrorReply("node is a plain host name"));
  }
  std::string path;
  if (!node.empty()) {
    // An added SuperNode writes its log under its own job.
    auto nodeLog = home::NodeLogPath(api::NodeLogJob(*state, node), node);
    if (!nodeLog.ok()) return http::WriteJSON(res, 500, api::ErrorReply(nodeLog.message()));
    path = nodeLog.value();
  } else {
    auto dir = home::GetCorvaneLogsDir();
    if (!dir.ok()) return http::WriteJSON(res, 500, api::ErrorReply(dir.message()));
    path = JoinPath({dir.value(), home::JobLogName(state->JobID, stream.empty() ? "out" : stream)});
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return http::WriteJSON(res, 404,
                           api::ErrorReply(node.empty() ? "the job has written no output yet"
                                                        : "that node has written no log"));
  }
  in.seekg(0, std::ios::end);
  const int64_t size = in.tellg();
  const int64_t from = std::max<int64_t>(0, size - tail);
  in.seekg(from);
  std::string text(static_cast<size_t>(size - from), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  res.status = 200;
  res.SetHeader("Cache-Control", "no-store");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.SetContent(std::move(text), "text/plain; charset=utf-8");
}

}  // namespace corvane::server
