#include "server/flower_runs.h"

#include <algorithm>

#include <fmt/format.h>

#include "flower/runs_helper.h"
#include "home/paths.h"
#include "proxy/credentials.h"
#include "util/env.h"
#include "util/file.h"
#include "util/path.h"
#include "util/strings.h"

namespace corvane::server {
namespace {

using Clock = std::chrono::steady_clock;

// How long an ended helper is given to go after its input closes.
constexpr std::chrono::milliseconds kHelperGrace{1000};

std::string HostForDialing(const std::string& host) {
  if (host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]") return "127.0.0.1";
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

}  // namespace

Result<FlowerRunsConfig> LoginProxyRunsConfig(const std::string& proxyHost, int proxyPort) {
  FlowerRunsConfig c;
  c.enabled = true;
  auto venv = home::GetFlowerAIVenvPath();
  if (!venv.ok()) return venv.error();
  auto script = home::RunsHelperScriptPath();
  if (!script.ok()) return script.error();
  auto secret = home::ProxySecretFilePath();
  if (!secret.ok()) return secret.error();
  auto ca = home::LoginCAPath();
  if (!ca.ok()) return ca.error();
  c.program = JoinPath({venv.value(), "bin", "python"});
  c.scriptFile = script.value();
  c.scriptText = std::string(flower::RunsHelperScript());
  // Isolated: neither the user's PYTHON* variables nor the working
  // directory decide what is imported.
  c.args = {"-I", c.scriptFile};
  // Flower's telemetry would leave the cluster.
  c.env = {"FLWR_TELEMETRY_ENABLED=0", "FLWR_DISABLE_UPDATE_CHECK=1"};
  c.proxyAddress = fmt::format("{}:{}", HostForDialing(proxyHost), proxyPort);
  c.secretFile = secret.value();
  c.caFile = ca.value();
  c.interval = EnvMillis("CORVANE_FLOWER_RUNS_POLL_MS", c.interval);
  c.callTimeout = EnvMillis("CORVANE_FLOWER_RUNS_TIMEOUT_MS", c.callTimeout);
  return c;
}

RunsTarget TargetOf(const std::optional<api::FlowerStackState>& state) {
  RunsTarget t;
  if (!state) return t;
  t.jobID = state->JobID;
  t.ask = (state->Status == "running" || state->Status == "degraded") && state->ServerNode &&
          state->ServerNode->Status == "ready";
  return t;
}

Result<std::vector<api::FlowerRun>> DecodeRunsAnswer(const std::string& line,
                                                     std::string* refusal) {
  refusal->clear();
  auto v = json::DecodeFirst(line);
  // The answer itself tells most about what went wrong.
  auto quoted = [&] { return EscapeForLog(line.substr(0, 120)); };
  if (!v.ok()) return Error("not JSON: " + quoted());
  if (!v->is_object()) return Error("not an object: " + quoted());
  if (auto it = v->find("error"); it != v->end()) {
    if (!it->is_string() || it->get<std::string>().empty()) return Error("an empty error");
    *refusal = it->get<std::string>();
    return std::vector<api::FlowerRun>{};
  }
  auto runs = v->find("runs");
  if (runs == v->end() || !runs->is_array()) return Error("no list of runs");
  std::vector<api::FlowerRun> out;
  for (const json::Value& item : *runs) {
    auto run = api::FlowerRun::FromJSON(item);
    if (!run.ok()) return Error::Wrap("a run", run.error());
    if (run->RunID.empty() || run->Status.empty()) return Error("a run without its ID or status");
    out.push_back(std::move(run).value());
  }
  return out;
}

FlowerRunsWatch::FlowerRunsWatch(const Logger& logger, FlowerRunsConfig config, TargetFn target)
    : logger_(logger),
      config_(std::move(config)),
      target_(std::move(target)),
      backoff_(config_.interval) {}

FlowerRunsWatch::~FlowerRunsWatch() {
  {
    std::lock_guard lock(wake_mu_);
    stopping_ = true;
  }
  cancel_ = true;
  wake_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  StopHelper();
}

void FlowerRunsWatch::Start() {
  thread_ = std::thread([this] {
    std::unique_lock lock(wake_mu_);
    while (!stopping_) {
      wake_cv_.wait_for(lock, config_.interval, [this] { return stopping_; });
      if (stopping_) break;
      lock.unlock();
      Tick();
      lock.lock();
    }
  });
}

api::FlowerRuns FlowerRunsWatch::Get(const std::string& jobID) const {
  std::lock_guard lock(data_mu_);
  if (jobID.empty() || jobID != data_job_) return {};
  return data_;
}

api::FlowerRuns FlowerRunsWatch::Take(const std::string& jobID) {
  std::lock_guard lock(data_mu_);
  if (jobID.empty() || jobID != data_job_) return {};
  api::FlowerRuns runs = std::move(data_);
  data_ = {};
  data_job_.clear();
  return runs;
}

void FlowerRunsWatch::RecordError(const std::string& jobID, const std::string& why) {
  {
    std::lock_guard lock(data_mu_);
    if (jobID == data_job_) data_.Error = why;
  }
  // Said once; a failure that goes on is not news.
  if (why != last_logged_error_) {
    logger_.Warning("Cannot read the Flower runs of job {}: {}", jobID, EscapeForLog(why));
    last_logged_error_ = why;
  } else {
    logger_.Debug("Still cannot read the Flower runs of job {}: {}", jobID, EscapeForLog(why));
  }
}

void FlowerRunsWatch::RecordRuns(const std::string& jobID, std::vector<api::FlowerRun> runs) {
  {
    std::lock_guard lock(data_mu_);
    if (jobID != data_job_) return;
    data_.Runs = std::move(runs);
    data_.Updated = Timestamp::Now();
    data_.Error.clear();
  }
  if (!last_logged_error_.empty()) {
    logger_.Info("Reading the Flower runs of job {} again", jobID);
    last_logged_error_.clear();
  }
  backoff_ = config_.interval;
}

std::string FlowerRunsWatch::StopHelper(std::chrono::milliseconds grace) {
  if (!helper_) return "";
  std::string how = helper_->End(grace);
  helper_.reset();
  helper_pid_ = 0;
  return how;
}

std::string FlowerRunsWatch::GoneReason() {
  if (!helper_) return "the runs helper is gone";
  std::string how = helper_->End(kHelperGrace);
  std::string last = helper_->LastErrorLine();
  std::string why = "the runs helper ended";
  if (!how.empty()) why += " (" + how + ")";
  if (!last.empty()) why += ": " + std::string(TrimSpace(last));
  return why;
}

void FlowerRunsWatch::Fail(const std::string& jobID, const std::string& why, bool end) {
  // A helper that failed is not waited for: it is hung, out of step, or gone.
  if (end) StopHelper(std::chrono::milliseconds(0));
  RecordError(jobID, why);
  next_start_ = Clock::now() + backoff_;
  backoff_ = std::min(backoff_ * 2, std::max(config_.maxBackoff, config_.interval));
}

void FlowerRunsWatch::Tick() {
  const RunsTarget target = target_();
  if (target.jobID != helper_job_) {
    // A new stack, or none: the last one's helper and runs go.
    StopHelper();
    helper_job_ = target.jobID;
    backoff_ = config_.interval;
    next_start_ = {};
    last_logged_error_.clear();
    job_starts_ = 0;
    std::lock_guard lock(data_mu_);
    data_job_ = target.jobID;
    data_ = {};
  }
  if (!target.ask || cancel_) return;
  if (!helper_) {
    if (Clock::now() < next_start_) return;
    if (!StartHelper(target.jobID)) return;
  }
  Ask(target.jobID);
}

bool FlowerRunsWatch::StartHelper(const std::string& jobID) {
  auto secret = ReadFile(config_.secretFile);
  if (!secret.ok()) {
    Fail(jobID, "cannot read the proxy secret: " + secret.message(), false);
    return false;
  }
  std::string_view firstLine = secret.value();
  firstLine = TrimSpace(firstLine.substr(0, firstLine.find('\n')));
  if (!config_.scriptFile.empty()) {
    if (Status st = WritePrivateFile(config_.scriptFile, config_.scriptText); !st.ok()) {
      Fail(jobID, "cannot write the runs helper: " + st.message(), false);
      return false;
    }
  }
  process::Options options;
  options.extra_env = config_.env;
  auto child = process::LineChild::Start(config_.program, config_.args, options);
  if (!child.ok()) {
    Fail(jobID, "cannot start the runs helper: " + child.message(), false);
    return false;
  }
  helper_ = std::move(child).value();
  helper_pid_ = helper_->pid();
  ++helper_starts_;

  // The secret goes over the pipe: never on a command line or in the
  // environment, where others on the login node could read it.
  json::Value hello = json::Value::object();
  hello["address"] = fmt::format("{}:{}@{}", proxy::kProxyUser, firstLine, config_.proxyAddress);
  hello["root_certificates"] = config_.caFile;
  // The helper's own limit, inside ours, so it can still say why.
  hello["timeout"] = std::max(0.5, 0.8 * static_cast<double>(config_.callTimeout.count()) / 1000);
  hello["limit"] = config_.limit;
  std::string line = json::Encode(hello);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (Status st = helper_->Send(line, config_.callTimeout); !st.ok()) {
    Fail(jobID, GoneReason(), true);
    return false;
  }
  std::string ready;
  switch (helper_->ReadLine(&ready, config_.startTimeout, [this] { return cancel_.load(); })) {
    case process::LineChild::Read::kLine:
      break;
    case process::LineChild::Read::kCancelled:
      StopHelper();
      return false;
    case process::LineChild::Read::kTimedOut:
      Fail(jobID,
           fmt::format("the runs helper did not start within {} ms", config_.startTimeout.count()),
           true);
      return false;
    case process::LineChild::Read::kClosed:
      Fail(jobID, GoneReason(), true);
      return false;
    case process::LineChild::Read::kTooLong:
      Fail(jobID, "the runs helper said too much at its start", true);
      return false;
  }
  auto v = json::DecodeFirst(ready);
  if (!v.ok() || !v->is_object() || !v->contains("ready")) {
    Fail(jobID, "the runs helper did not say it was ready: " + EscapeForLog(ready.substr(0, 200)),
         true);
    return false;
  }
  std::string version;
  if (auto it = v->find("flwr"); it != v->end() && it->is_string())
    version = it->get<std::string>();
  // Said for a stack's first helper; a restart after a failure is no news.
  const std::string note = fmt::format(
      "Reading the Flower runs of job {} through the login proxy (helper {}, Flower {})", jobID,
      helper_->pid(), EscapeForLog(version));
  if (++job_starts_ == 1) {
    logger_.Info("{}", note);
  } else {
    logger_.Debug("{}", note);
  }
  return true;
}

void FlowerRunsWatch::Ask(const std::string& jobID) {
  if (Status st = helper_->Send("list", config_.callTimeout); !st.ok()) {
    Fail(jobID, GoneReason(), true);
    return;
  }
  std::string line;
  switch (helper_->ReadLine(&line, config_.callTimeout, [this] { return cancel_.load(); })) {
    case process::LineChild::Read::kLine:
      break;
    case process::LineChild::Read::kCancelled:
      return;
    case process::LineChild::Read::kTimedOut:
      // A hung helper is of no more use: the next one starts afresh.
      Fail(jobID,
           fmt::format("no answer from the runs helper within {} ms", config_.callTimeout.count()),
           true);
      return;
    case process::LineChild::Read::kClosed:
      Fail(jobID, GoneReason(), true);
      return;
    case process::LineChild::Read::kTooLong:
      Fail(jobID, "the runs helper's answer is too long", true);
      return;
  }
  std::string refusal;
  auto runs = DecodeRunsAnswer(line, &refusal);
  if (!runs.ok()) {
    // Out of step with us: its next line could answer anything.
    Fail(jobID, "a bad answer from the runs helper: " + runs.message(), true);
    return;
  }
  if (!refusal.empty()) {
    // Flower's or the proxy's no: the helper itself is fine.
    RecordError(jobID, refusal);
    return;
  }
  RecordRuns(jobID, std::move(runs).value());
}

}  // namespace corvane::server
