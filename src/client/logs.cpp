#include "client/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "api/paths.h"
#include "api/wire.h"
#include "home/paths.h"
#include "util/path.h"

namespace corvane::client {
namespace {

constexpr std::chrono::seconds kStackPollInterval{2};
constexpr std::chrono::milliseconds kFollowReadInterval{500};

// SLURM IDs ("42", "42_3", "42+1"); anything else could point outside the
// logs directory.
bool PlainJobID(const std::string& id) {
  if (id.empty() || id.front() == '.') return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '.' || c == '+' || c == '-';
  });
}

// The stack's job in a reply of GET /api/spin.
std::string JobOf(const api::SpinResponse& reply) {
  return reply.State ? reply.State->JobID : reply.JobID;
}

// The stack's job; with `host`, the job whose logs hold that node's (an
// added SuperNode writes under its own job).
Result<std::string> CurrentJobID(const Session& session, const std::string& host = "") {
  auto reply = session.Send("GET", session.StackPath());
  if (!reply.ok()) return reply.error();
  if (!IsSuccess(reply.value())) return session.Refusal(reply.value());
  auto spin = session.Decode<api::SpinResponse>(reply.value());
  std::string id = spin.ok() ? JobOf(spin.value()) : "";
  if (!host.empty() && spin.ok() && spin->State) id = api::NodeLogJob(*spin->State, host);
  if (id.empty()) return Error(fmt::format("The server at {} names no current job", session.url()));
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

// True once the server no longer has a stack with this job, as its own or
// as one of its added SuperNodes'.
Result<bool> StackGone(const Session& session, const std::string& jobID) {
  auto reply = session.Send("GET", session.StackPath());
  if (!reply.ok()) return reply.error();
  if (reply->status == 404) return true;
  if (!IsSuccess(reply.value())) return session.Refusal(reply.value());
  auto spin = session.Decode<api::SpinResponse>(reply.value());
  if (!spin.ok()) return false;
  if (JobOf(spin.value()) == jobID) return false;
  const auto& added = spin->State ? spin->State->Added : std::vector<api::AddedJob>{};
  return std::none_of(added.begin(), added.end(),
                      [&jobID](const api::AddedJob& j) { return j.JobID == jobID; });
}

}  // namespace

Status RunLogs(const ClientOptions& options, const LogsOptions& logs) {
  auto session = Session::Open(options);
  if (!session.ok()) return session.error();
  auto jobID = CurrentJobID(session.value(), logs.node);
  if (!jobID.ok()) return jobID.error();
  if (!logs.node.empty() && logs.err) return Error("--node and --err do not go together");
  // The host becomes a file name: a plain name only, like the job ID.
  if (!logs.node.empty() && !home::IsPlainName(logs.node)) {
    return Error(fmt::format("\"{}\" is no plain host name", EscapeForTerminal(logs.node)));
  }
  std::string path;
  if (!logs.node.empty()) {
    auto nodeLog = home::NodeLogPath(jobID.value(), logs.node);
    if (!nodeLog.ok()) return Error::Wrap("Cannot locate the node's log", nodeLog.error());
    path = nodeLog.value();
  } else {
    auto dir = home::GetCorvaneLogsDir();
    if (!dir.ok()) return Error::Wrap("Cannot locate the logs directory", dir.error());
    path = JoinPath({dir.value(), home::JobLogName(jobID.value(), logs.err ? "err" : "out")});
  }
  // --json keeps stdout to the file's bytes alone.
  bool notes = !options.json;

  LogFile file(path);
  auto opened = file.Open();
  if (!opened.ok()) return opened.error();
  if (!logs.follow) {
    if (opened.value()) return file.PrintNew();
    if (!logs.node.empty()) {
      return Error(
          fmt::format("Node {} of job {} has not written {} yet (its agent creates it when it "
                      "starts; --follow waits for it)",
                      logs.node, jobID.value(), path));
    }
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

}  // namespace corvane::client
