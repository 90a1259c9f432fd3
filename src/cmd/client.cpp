// The client commands: spin, status, down, monitor and logs talk to a running
// `corvane start` over its HTTP API, the way a person at the login node would.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/client.h"
#include "api/token.h"
#include "api/wire.h"
#include "cmd/root.h"
#include "cmd/spin_flags.h"
#include "home/paths.h"
#include "slurm/jobscript.h"
#include "util/json.h"
#include "util/logger.h"
#include "util/result.h"
#include "util/timestamp.h"

namespace corvane::cmd {
namespace {

// Without the socket: the local server's port, over TLS with the pinned CA.
constexpr const char* kDefaultServer = "https://127.0.0.1:8080";
constexpr std::chrono::seconds kStackPollInterval{2};
constexpr std::chrono::milliseconds kFollowReadInterval{500};

const char* const kConnectionHelp =
    "\n\nThe control server is --server, else $CORVANE_SERVER, else the local server's socket\n"
    "$HOME/.corvane/run/api.sock when it exists, else https://127.0.0.1:8080. An https\n"
    "server must prove itself with $HOME/.corvane/config/tls/ca.crt ($CORVANE_API_CA) before\n"
    "the token is sent; http:// is refused unless CORVANE_ALLOW_HTTP=1.\n"
    "The API token is $CORVANE_API_TOKEN, else the first line of "
    "$HOME/.corvane/config/api_token.\n"
    "--json prints the server's reply as it came. Exit status 1 on an error reply or when the\n"
    "server cannot be reached.";

const Logger& Log() {
  static const Logger logger = NewLogger(false);
  return logger;
}

// Straight to the descriptor, like the Logger, so tables and messages keep
// their order.
void Print(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// A reply body as it came for --json; on a terminal its control characters
// are escaped, as the server chose them.
void PrintBody(const std::string& body) {
  Print(::isatty(STDOUT_FILENO) ? EscapeForTerminal(body) : body);
}

struct ClientOptions {
  std::string server;
  bool json = false;
};

std::string ServerURL(const std::string& flag) {
  std::string url = flag;
  if (url.empty()) {
    const char* env = std::getenv("CORVANE_SERVER");
    url = env != nullptr && *env != '\0' ? env : "";
  }
  if (url.empty()) {
    // A server on this machine listens on a private socket too.
    struct stat st;
    auto sock = APISocketPath();
    if (sock.ok() && ::stat(sock.value().c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      return "unix:" + sock.value();
    }
    url = kDefaultServer;
  }
  if (url.rfind("unix:", 0) == 0) return url;
  if (url.find("://") == std::string::npos) url = "https://" + url;
  // Endpoint paths are appended as they are; "http://h:p/" would give "//api".
  while (url.size() > 1 && url.back() == '/') url.pop_back();
  return url;
}

// The token to send and where it came from, to explain a refusal.
struct TokenInfo {
  std::string token;
  bool fromEnv = false;
  std::string filePath;   // $HOME/.corvane/config/api_token, or "" when HOME is unknown
  std::string loadError;  // why there is no token, when there is none
};

TokenInfo FindToken() {
  TokenInfo info;
  if (auto path = APITokenPath(); path.ok()) info.filePath = path.value();
  const char* env = std::getenv("CORVANE_API_TOKEN");
  info.fromEnv = env != nullptr && *env != '\0';
  auto token = LoadAPIToken();
  if (token.ok()) {
    info.token = token.value();
  } else {
    info.loadError = token.message();
  }
  return info;
}

bool IsSuccess(const APIReply& reply) { return reply.status >= 200 && reply.status < 300; }

// Fields of a decoded reply; absent or mistyped ones read as empty or zero.
const json::Value& Field(const json::Value& v, const char* key) {
  static const json::Value kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

// Every text the server sent goes through here, escaped: a reply must not
// drive the terminal it is printed on (ESC sequences, BEL, a CR that hides a
// line).
std::string Str(const json::Value& v, const char* key) {
  const json::Value& f = Field(v, key);
  return f.is_string() ? EscapeForTerminal(f.get<std::string>()) : "";
}

int64_t Int(const json::Value& v, const char* key) {
  const json::Value& f = Field(v, key);
  return f.is_number_integer() ? f.get<int64_t>() : 0;
}

// One conversation with the control server, with what it takes to turn
// failures into messages a person can act on.
class Session {
 public:
  static Result<Session> Open(const ClientOptions& options) {
    std::string url = ServerURL(options.server);
    TokenInfo token = FindToken();
    auto client = APIClient::New(url, token.token, DefaultAPITrust());
    if (!client.ok()) {
      return Error(fmt::format("Invalid server address {}: {}", url, client.message()));
    }
    return Session(std::move(client).value(), std::move(url), std::move(token));
  }

  Result<APIReply> Get(const std::string& path) const { return Explained(client_.Get(path)); }
  Result<APIReply> Post(const std::string& path, const json::Value& body) const {
    return Explained(client_.Post(path, body));
  }
  Result<APIReply> Delete(const std::string& path) const { return Explained(client_.Delete(path)); }

  // What a reply other than 2xx means, with the server's own message.
  Error Refusal(const APIReply& reply) const {
    if (reply.status == 401) return TokenRefusal();
    auto body = json::DecodeFirst(reply.body);
    std::string message;
    if (body.ok()) {
      message = Str(body.value(), "message");
      if (message.empty()) message = Str(body.value(), "error");
    }
    if (message.empty()) {
      return Error(fmt::format("The server at {} answered HTTP {}", url_, reply.status));
    }
    if (reply.status >= 500) return Error(fmt::format("Server error: {}", message));
    return Error(message);
  }

  // The reply's JSON, for replies printed for people.
  Result<json::Value> Decode(const APIReply& reply) const {
    auto body = json::DecodeFirst(reply.body);
    if (!body.ok()) {
      return Error(
          fmt::format("The server at {} sent a reply that is not JSON: {}", url_, body.message()));
    }
    return body;
  }

  const std::string& url() const { return url_; }

 private:
  Session(APIClient client, std::string url, TokenInfo token)
      : client_(std::move(client)), url_(std::move(url)), token_(std::move(token)) {}

  Result<APIReply> Explained(Result<APIReply> reply) const {
    if (reply.ok()) return reply;
    if (reply.error().code() == ErrorCode::kUnavailable) {
      return Error::WrapWith(
          fmt::format("Cannot reach the Corvane server at {}: nothing accepted the connection. "
                      "Start it with `corvane start`, or name the right address with --server "
                      "or CORVANE_SERVER.",
                      url_),
          reply.error());
    }
    return Error::WrapWith(
        fmt::format("No reply from the Corvane server at {}: {}", url_, reply.message()),
        reply.error());
  }

  Error TokenRefusal() const {
    std::string file =
        token_.filePath.empty() ? "$HOME/.corvane/config/api_token" : token_.filePath;
    if (token_.token.empty()) {
      return Error(fmt::format(
          "The server at {} wants an API token and none was found ({}). Set CORVANE_API_TOKEN "
          "or put the server's token in {}.",
          url_, token_.loadError, file));
    }
    std::string source = token_.fromEnv ? "CORVANE_API_TOKEN" : file;
    return Error(fmt::format(
        "The server at {} refused the API token (401): the token from {} did not match its "
        "own. The server's token is the first line of {} (unless it was started with "
        "CORVANE_API_TOKEN).",
        url_, source, file));
  }

  APIClient client_;
  std::string url_;
  TokenInfo token_;
};

// ---- output for people ------------------------------------------------------

// Columns padded to their widest cell, two spaces apart.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

// "2026-12-15T03:20:01.123456789Z" to whole seconds; the zero time means "never".
std::string ShortTime(const std::string& t) {
  if (t.empty() || t.rfind("0001-01-01", 0) == 0) return "";
  size_t dot = t.find('.');
  if (dot == std::string::npos) return t;
  size_t end = t.find_first_not_of("0123456789", dot + 1);
  return t.substr(0, dot) + (end == std::string::npos ? "" : t.substr(end));
}

std::string NodeProgress(const json::Value& state) {
  return fmt::format("{}/{} nodes ready", Int(state, "completed_nodes"),
                     Int(state, "expected_nodes"));
}

std::string StackSummary(const json::Value& state) {
  int64_t clients = Int(state, "num_nodes");
  std::vector<std::vector<std::string>> rows = {
      {"Job:", Str(state, "job_id")},
      {"Status:", Str(state, "status")},
      {"Nodes:", fmt::format("{}/{} ready (1 server + {} client{})", Int(state, "completed_nodes"),
                             Int(state, "expected_nodes"), clients, clients == 1 ? "" : "s")},
  };
  if (std::string t = ShortTime(Str(state, "start_time")); !t.empty()) {
    rows.push_back({"Submitted:", t});
  }
  if (std::string t = ShortTime(Str(state, "completion_time")); !t.empty()) {
    rows.push_back({"Running since:", t});
  }
  // The options as sbatch took them, so they read like the job script's lines.
  if (auto request = SpinRequest::FromJSON(Field(state, "request")); request.ok()) {
    std::string options;
    for (const std::string& option : SbatchOptions(request.value())) {
      options += (options.empty() ? "" : " ") + option;
    }
    if (!options.empty()) rows.push_back({"Options:", options});
    if (!request->PendingTimeout.empty()) {
      rows.push_back({"Pending timeout:", request->PendingTimeout});
    }
    if (SharesNodes(request.value())) rows.push_back({"Warning:", kSharedNodesWarning});
  }
  std::string out = Table(rows);

  std::vector<std::vector<std::string>> nodes = {{"ROLE", "NODE", "IP", "STATUS"}};
  const json::Value& server = Field(state, "server_node");
  if (server.is_object()) {
    nodes.push_back({"server", Str(server, "node_id"), Str(server, "ip"), Str(server, "status")});
  }
  const json::Value& clientNodes = Field(state, "client_nodes");
  if (clientNodes.is_object()) {
    for (const auto& [id, node] : clientNodes.items()) {
      nodes.push_back({"client", EscapeForTerminal(id), Str(node, "ip"), Str(node, "status")});
    }
  }
  if (nodes.size() > 1) out += "\n" + Table(nodes);
  return out;
}

// ---- commands ---------------------------------------------------------------

// "Job 4 ended at <time>: TIMEOUT (TimeLimit, exit code 0:15)".
std::string LastStackLine(const json::Value& last) {
  std::string line = fmt::format("Job {} ended at {}: {}", Str(last, "job_id"),
                                 Str(last, "end_time"), Str(last, "state"));
  std::vector<std::string> details;
  if (std::string reason = Str(last, "reason"); !reason.empty()) details.push_back(reason);
  if (std::string code = Str(last, "exit_code"); !code.empty()) {
    details.push_back("exit code " + code);
  }
  if (!details.empty()) line += fmt::format(" ({})", fmt::join(details, ", "));
  return line;
}

Status RunSpin(const ClientOptions& options, const SpinRequest& spin) {
  auto session = Session::Open(options);
  if (!session.ok()) return session.error();
  auto reply = session->Post("/api/spin", spin.ToJSON());
  if (!reply.ok()) return reply.error();
  if (options.json) PrintBody(reply->body);
  if (!IsSuccess(reply.value())) {
    Error refusal = session->Refusal(reply.value());
    if (reply->status != 409) return refusal;
    return Error(refusal.message() + "; take it down first with `corvane down`");
  }
  if (options.json) return Status::Ok();
  auto decoded = session->Decode(reply.value());
  if (!decoded.ok()) return decoded.error();
  Log().Success("{}", Str(decoded.value(), "message"));
  Print(StackSummary(Field(decoded.value(), "state")));
  Log().Info(
      "Follow the start with `corvane status --watch`, the job's output with "
      "`corvane logs --follow`");
  return Status::Ok();
}

Status ShowStatus(const Session& session, bool json) {
  auto reply = session.Get("/api/spin");
  if (!reply.ok()) return reply.error();
  if (json) PrintBody(reply->body);
  if (!IsSuccess(reply.value())) {
    // With no stack, say how the last one ended: a job that hit its time
    // limit is not a mystery then.
    if (!json && reply->status == 404) {
      if (auto body = json::DecodeFirst(reply->body); body.ok()) {
        const json::Value& last = Field(body.value(), "last_stack");
        if (last.is_object()) Log().Info("{}", LastStackLine(last));
      }
    }
    return session.Refusal(reply.value());
  }
  if (json) return Status::Ok();
  auto decoded = session.Decode(reply.value());
  if (!decoded.ok()) return decoded.error();
  Print(StackSummary(Field(decoded.value(), "state")));
  return Status::Ok();
}

// "1m05s" since `start` (RFC 3339), "" when unknown.
std::string Elapsed(const std::string& start) {
  auto t = Timestamp::Parse(start);
  if (!t || t->IsZero()) return "";
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() -
                                                            t->time_point())
               .count();
  if (s < 0) s = 0;
  return s >= 60 ? fmt::format("{}m{:02}s", s / 60, s % 60) : fmt::format("{}s", s);
}

// Polls until the stack runs (ok) or is gone (an error). With json, every
// reply that differs from the one before is printed, one per line.
Status WatchStatus(const Session& session, bool json) {
  std::string lastBody, lastProgress, jobID;
  // On a terminal one line is redrawn in place; piped, a line per change.
  const bool live = !json && ::isatty(STDOUT_FILENO) == 1;
  bool drawn = false;
  auto endLine = [&] {
    if (drawn) Print("\n");
    drawn = false;
  };
  for (;;) {
    auto reply = session.Get("/api/spin");
    if (!reply.ok()) {
      endLine();
      return reply.error();
    }
    if (json && reply->body != lastBody) PrintBody(reply->body);
    lastBody = reply->body;
    if (!IsSuccess(reply.value())) endLine();
    if (reply->status == 404 && !jobID.empty()) {
      // How it ended, when the server knows.
      auto gone = json::DecodeFirst(reply->body);
      const json::Value& last = gone.ok() ? Field(gone.value(), "last_stack") : json::Value();
      if (last.is_object() && Str(last, "job_id") == jobID) {
        return Error(fmt::format("Flower stack job {} is gone: {}", jobID, LastStackLine(last)));
      }
      return Error(fmt::format("Flower stack job {} is gone: {}", jobID,
                               session.Refusal(reply.value()).message()));
    }
    if (!IsSuccess(reply.value())) return session.Refusal(reply.value());
    auto decoded = session.Decode(reply.value());
    if (!decoded.ok()) return decoded.error();
    const json::Value& state = Field(decoded.value(), "state");
    jobID = Str(state, "job_id");
    std::string status = Str(state, "status");
    if (!json && status != "running") {
      // SLURM's reason for a wait ("Priority", "Resources") as it changes.
      std::string slurm;
      if (std::string reason = Str(state, "slurm_reason"); !reason.empty() && reason != "None") {
        slurm = fmt::format(" (SLURM: {} {})", Str(state, "slurm_state"), reason);
      }
      std::string progress =
          fmt::format("Job {}: {}{}, {}", jobID, status, slurm, NodeProgress(state));
      if (live) {
        std::string elapsed = Elapsed(Str(state, "start_time"));
        Print(fmt::format("\r\x1b[K\u23f3 {}{}", progress, elapsed.empty() ? "" : ", " + elapsed));
        drawn = true;
      } else if (progress != lastProgress) {
        Log().Info("{}", progress);
      }
      lastProgress = progress;
    }
    if (status == "running") {
      endLine();
      if (!json) {
        Log().Success("Flower stack job {} is running", jobID);
        Print(StackSummary(state));
      }
      return Status::Ok();
    }
    std::this_thread::sleep_for(kStackPollInterval);
  }
}

Status RunStatus(const ClientOptions& options, bool watch) {
  auto session = Session::Open(options);
  if (!session.ok()) return session.error();
  return watch ? WatchStatus(session.value(), options.json)
               : ShowStatus(session.value(), options.json);
}

Status RunDown(const ClientOptions& options) {
  auto session = Session::Open(options);
  if (!session.ok()) return session.error();
  auto reply = session->Delete("/api/spin");
  if (!reply.ok()) return reply.error();
  if (options.json) PrintBody(reply->body);
  if (!IsSuccess(reply.value())) return session->Refusal(reply.value());
  if (options.json) return Status::Ok();
  auto decoded = session->Decode(reply.value());
  if (!decoded.ok()) return decoded.error();
  Log().Success("{}", Str(decoded.value(), "message"));
  return Status::Ok();
}

std::string Section(const std::string& heading, const json::Value& slurm, const char* key) {
  std::string text = Str(slurm, key);
  if (text.empty()) text = "(not available)\n";
  if (text.back() != '\n') text += '\n';
  return fmt::format("\n=== {} ===\n{}", heading, text);
}

Status RunMonitor(const ClientOptions& options) {
  auto session = Session::Open(options);
  if (!session.ok()) return session.error();
  auto reply = session->Get("/api/monitoring");
  if (!reply.ok()) return reply.error();
  if (options.json) PrintBody(reply->body);
  if (!IsSuccess(reply.value())) return session->Refusal(reply.value());
  if (options.json) return Status::Ok();
  auto decoded = session->Decode(reply.value());
  if (!decoded.ok()) return decoded.error();
  const json::Value& body = decoded.value();

  std::string out = "=== Flower stack ===\n";
  const json::Value& stack = Field(body, "flower_stack");
  out += stack.is_object() ? StackSummary(stack) : "No Flower stack is running\n";
  const json::Value& slurm = Field(body, "slurm_info");
  std::string user = Str(slurm, "user");
  std::string jobID = Str(stack, "job_id");
  out += Section("Nodes (sinfo)", slurm, "nodes");
  out += Section(user.empty() ? "Jobs (squeue)" : fmt::format("Jobs of {} (squeue)", user), slurm,
                 "jobs");
  out += Section(jobID.empty() ? "Current job" : fmt::format("Current job {} (scontrol)", jobID),
                 slurm, "current_job_detail");
  Print(out);
  return Status::Ok();
}

// ---- logs -------------------------------------------------------------------

// SLURM IDs ("42", "42_3", "42+1"); anything else could point outside the
// logs directory.
bool PlainJobID(const std::string& id) {
  if (id.empty() || id.front() == '.') return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '.' || c == '+' || c == '-';
  });
}

// The job of the current stack: from GET /api/spin, else from the stack
// that GET /api/monitoring reports.
Result<std::string> CurrentJobID(const Session& session) {
  auto spin = session.Get("/api/spin");
  if (!spin.ok()) return spin.error();
  std::string id;
  if (IsSuccess(spin.value())) {
    if (auto body = json::DecodeFirst(spin->body); body.ok()) {
      id = Str(Field(body.value(), "state"), "job_id");
      if (id.empty()) id = Str(body.value(), "job_id");
    }
  }
  if (id.empty()) {
    auto monitoring = session.Get("/api/monitoring");
    if (!monitoring.ok()) return monitoring.error();
    if (IsSuccess(monitoring.value())) {
      if (auto body = json::DecodeFirst(monitoring->body); body.ok()) {
        id = Str(Field(body.value(), "flower_stack"), "job_id");
      }
    }
  }
  if (id.empty()) {
    if (!IsSuccess(spin.value())) return session.Refusal(spin.value());
    return Error(fmt::format("The server at {} names no current job", session.url()));
  }
  if (!PlainJobID(id)) return Error(fmt::format("The server named an unusable job ID \"{}\"", id));
  return id;
}

// The job's log file: opened once it exists, printed on from where the last
// call stopped.
class LogFile {
 public:
  explicit LogFile(std::string path) : path_(std::move(path)) {}
  ~LogFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // False while the file does not exist.
  Result<bool> Open() {
    if (fd_ >= 0) return true;
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0) return true;
    int err = errno;
    if (err == ENOENT) return false;
    return Error(fmt::format("Cannot open {}: {}", path_, std::strerror(err)), err);
  }

  // Prints what was added since the last call, from the start again after
  // the file was truncated; nothing while it does not exist.
  Status PrintNew() {
    auto opened = Open();
    if (!opened.ok()) return opened.error();
    if (!opened.value()) return Status::Ok();
    struct stat st;
    if (::fstat(fd_, &st) == 0 && ::lseek(fd_, 0, SEEK_CUR) > st.st_size) {
      ::lseek(fd_, 0, SEEK_SET);
    }
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        Print(std::string_view(buf, static_cast<size_t>(n)));
        last_ = buf[n - 1];
      } else if (n == 0) {
        return Status::Ok();
      } else if (errno != EINTR) {
        int err = errno;
        return Error(fmt::format("Cannot read {}: {}", path_, std::strerror(err)), err);
      }
    }
  }

  // A note printed after the data starts on a line of its own.
  void EndLine() {
    if (last_ != '\0' && last_ != '\n') Print("\n");
    last_ = '\n';
  }

 private:
  std::string path_;
  int fd_ = -1;
  char last_ = '\0';
};

// True once the server no longer has a stack with this job.
Result<bool> StackGone(const Session& session, const std::string& jobID) {
  auto reply = session.Get("/api/spin");
  if (!reply.ok()) return reply.error();
  if (reply->status == 404) return true;
  if (!IsSuccess(reply.value())) return session.Refusal(reply.value());
  auto body = json::DecodeFirst(reply->body);
  return body.ok() && Str(Field(body.value(), "state"), "job_id") != jobID;
}

struct LogsOptions {
  bool follow = false;
  bool err = false;
};

Status RunLogs(const ClientOptions& options, const LogsOptions& logs) {
  auto session = Session::Open(options);
  if (!session.ok()) return session.error();
  auto jobID = CurrentJobID(session.value());
  if (!jobID.ok()) return jobID.error();
  auto dir = GetCorvaneLogsDir();
  if (!dir.ok()) return Error::Wrap("Cannot locate the logs directory", dir.error());
  std::string path = JoinPath({dir.value(), JobLogName(jobID.value(), logs.err ? "err" : "out")});
  // --json keeps stdout to the file's bytes alone.
  bool notes = !options.json;

  LogFile file(path);
  auto opened = file.Open();
  if (!opened.ok()) return opened.error();
  if (!logs.follow) {
    if (opened.value()) return file.PrintNew();
    return Error(
        fmt::format("Job {} has not written {} yet (SLURM creates it when the job "
                    "starts; --follow waits for it)",
                    jobID.value(), path));
  }

  if (!opened.value() && notes) {
    Log().Info("Waiting for job {} to create {}", jobID.value(), path);
  }
  auto nextCheck = std::chrono::steady_clock::now() + kStackPollInterval;
  for (;;) {
    if (Status st = file.PrintNew(); !st.ok()) return st;
    if (std::chrono::steady_clock::now() >= nextCheck) {
      auto gone = StackGone(session.value(), jobID.value());
      if (!gone.ok()) return gone.error();
      if (gone.value()) {
        // Whatever the job wrote before it ended.
        if (Status st = file.PrintNew(); !st.ok()) return st;
        if (notes) {
          file.EndLine();
          Log().Info("Flower stack job {} is gone; stopped following", jobID.value());
        }
        return Status::Ok();
      }
      nextCheck = std::chrono::steady_clock::now() + kStackPollInterval;
    }
    std::this_thread::sleep_for(kFollowReadInterval);
  }
}

// ---- command tree -----------------------------------------------------------

// The action's failure goes to standard error and ends the process with 1.
std::function<void()> Action(std::function<Status()> run) {
  return [run = std::move(run)] {
    Status st = run();
    if (st.ok()) return;
    // The message may quote the server (a refusal, a reply that is no JSON).
    Log().Error("{}", EscapeForTerminal(st.message()));
    std::exit(1);
  };
}

CLI::App* AddClientCommand(CLI::App& root, const char* name, const char* summary,
                           const std::string& details, ClientOptions* options) {
  CLI::App* cmd = root.add_subcommand(name, summary);
  std::string text = std::string(summary) + ".\n" + details + kConnectionHelp;
  SetLongDescription(cmd, text.c_str());
  cmd->add_option("--server", options->server,
                  "Control server URL (default: $CORVANE_SERVER, else the local socket, else "
                  "https://127.0.0.1:8080)");
  cmd->add_flag("--json", options->json, "Print the server's JSON reply as it came");
  return cmd;
}

}  // namespace

void AttachClientCommands(CLI::App& root) {
  // Option values outlive Execute's parse through the callbacks that own them.
  {
    auto options = std::make_shared<ClientOptions>();
    auto spin = std::make_shared<SpinRequest>();
    CLI::App* cmd = AddClientCommand(
        root, "spin", "Submit a Flower stack job to SLURM",
        "Asks the control server to submit one job: a Flower server node plus --nodes client "
        "nodes.\nEach SLURM option given becomes an #SBATCH line of the job; one not given is "
        "left to\nsbatch, which takes it from the SBATCH_* variables of `corvane start`'s "
        "environment,\nelse from the cluster's defaults.",
        options.get());
    cmd->add_option("--nodes", spin->NumNodes, "Number of client nodes")
        ->required()
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
              // int32 keeps the server's count of all nodes (this plus one) in range.
              int32_t n = 0;
              auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
              if (ec == std::errc() && end == value.data() + value.size() && n >= 1) return "";
              return "must be a whole number from 1 to 2147483647";
            },
            "N"));
    AddSpinOptionFlags(*cmd, spin);
    cmd->callback(Action([options, spin] { return RunSpin(*options, *spin); }));
  }
  {
    auto options = std::make_shared<ClientOptions>();
    auto watch = std::make_shared<bool>(false);
    CLI::App* cmd = AddClientCommand(
        root, "status", "Show the current Flower stack",
        "With --watch, refreshes every 2 seconds until the stack runs (exit 0) or is gone "
        "(exit 1).",
        options.get());
    cmd->add_flag("-w,--watch", *watch, "Refresh until the stack is running or gone");
    cmd->callback(Action([options, watch] { return RunStatus(*options, *watch); }));
  }
  {
    auto options = std::make_shared<ClientOptions>();
    CLI::App* cmd =
        AddClientCommand(root, "down", "Cancel the current Flower stack job",
                         "The control server cancels the job with scancel.", options.get());
    cmd->callback(Action([options] { return RunDown(*options); }));
  }
  {
    auto options = std::make_shared<ClientOptions>();
    CLI::App* cmd = AddClientCommand(
        root, "monitor", "Show the stack with SLURM's view of nodes and jobs",
        "Prints the stack summary, then sinfo, squeue and scontrol as the server ran them.",
        options.get());
    cmd->callback(Action([options] { return RunMonitor(*options); }));
  }
  {
    auto options = std::make_shared<ClientOptions>();
    auto logs = std::make_shared<LogsOptions>();
    CLI::App* cmd = AddClientCommand(
        root, "logs", "Print the current stack job's output",
        "Reads $HOME/.corvane/logs/flower-stack-<job>.out (.err with --err), which the job "
        "writes on the shared home.\nWith --follow, keeps printing what is appended until "
        "interrupted or the stack is gone.\nWith --json, prints the file's bytes and nothing "
        "else.",
        options.get());
    cmd->add_flag("-f,--follow", logs->follow, "Keep printing appended output");
    cmd->add_flag("--err", logs->err, "The job's error file instead of its output");
    cmd->callback(Action([options, logs] { return RunLogs(*options, *logs); }));
  }
}

}  // namespace corvane::cmd
