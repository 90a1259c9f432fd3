/*
 * Keeps a recent copy of each live stack's Flower runs by exchanging lines with one long-lived
 * Python helper, which reaches the stacks through the login proxy. A thread ticks once per
 * interval: it gets the targets, brings its books in line with them, starts the helper when a
 * question is due, and asks about one job at a time, reading each answer before the next question.
 * Results go into data_ under data_mu_, where Get and Take find them; watched_, the helper and the
 * backoffs have no lock and belong to the ticking thread. That is why the destructor joins the
 * thread before it stops the helper.
 */
#include "server/flower_runs.h"

#include <algorithm>
#include <set>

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

// A wildcard listen address is no destination, so loopback stands in for it. A bare IPv6 address
// gets brackets so that a port can follow: "::1" becomes "[::1]".
std::string HostForDialing(const std::string& host) {
  if (host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]") return "127.0.0.1";
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

}  // namespace

// Fails as a whole when one of the paths cannot be had. Nothing is written here: the script's text
// travels in the config and StartHelper writes it.
Result<FlowerRunsConfig> LoginProxyRunsConfig(const std::string& proxyHost) {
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
  c.proxyHost = HostForDialing(proxyHost);
  c.secretFile = secret.value();
  c.caFile = ca.value();
  c.interval = EnvMillis("CORVANE_FLOWER_RUNS_POLL_MS", c.interval);
  c.callTimeout = EnvMillis("CORVANE_FLOWER_RUNS_TIMEOUT_MS", c.callTimeout);
  return c;
}

// A stack that is not to be asked still yields a target: its job ID keeps the job among Sync's
// live ones, so runs already read stay while the server node is away.
RunsTarget TargetOf(const api::FlowerStackState& state, const std::string& proxyHost,
                    int64_t proxyPort) {
  RunsTarget t;
  t.jobID = state.JobID;
  t.address = fmt::format("{}:{}", proxyHost, proxyPort);
  // ServerNode is tested before it is dereferenced. A "degraded" stack with a ready server node is
  // asked; a "running" one whose server node is "lost" is not.
  t.ask = (state.Status == "running" || state.Status == "degraded") && state.ServerNode &&
          state.ServerNode->Status == "ready";
  return t;
}

// An Error means the line breaks the protocol, which costs the helper its life in Ask. A refusal
// is a proper answer and comes back as success with an empty list, so look at `refusal` first:
// {"error":"denied"} and {"runs":[]} give the same list and differ only there.
Result<std::vector<api::FlowerRun>> DecodeRunsAnswer(const std::string& line,
                                                     std::string* refusal) {
  refusal->clear();
  auto v = json::DecodeFirst(line);
  // The answer itself tells most about what went wrong.
  auto quoted = [&] { return EscapeForLog(line.substr(0, 120)); };
  if (!v.ok()) return Error("not JSON: " + quoted());
  if (!v->is_object()) return Error("not an object: " + quoted());
  if (auto it = v->find("error"); it != v->end()) {
    // An empty error would leave `refusal` empty and pass for a stack without runs.
    if (!it->is_string() || it->get<std::string>().empty()) return Error("an empty error");
    *refusal = it->get<std::string>();
    return std::vector<api::FlowerRun>{};
  }
  auto runs = v->find("runs");
  if (runs == v->end() || !runs->is_array()) return Error("no list of runs");
  std::vector<api::FlowerRun> out;
  for (const json::Value& item : *runs) {
    auto run = api::FlowerRun::FromJSON(item);
    // One bad run rejects the whole answer, so a partial list is never recorded.
    if (!run.ok()) return Error::Wrap("a run", run.error());
    if (run->RunID.empty() || run->Status.empty()) return Error("a run without its ID or status");
    out.push_back(std::move(run).value());
  }
  return out;
}

// backoff_ reads the member config_, as the parameter is moved from; config_ must therefore be
// declared before it.
FlowerRunsWatch::FlowerRunsWatch(const Logger& logger, FlowerRunsConfig config, TargetFn target)
    : logger_(logger),
      config_(std::move(config)),
      target_(std::move(target)),
      backoff_(config_.interval) {}

FlowerRunsWatch::~FlowerRunsWatch() {
  {
    // Set under the lock so that the thread cannot miss it between testing stopping_ and going to
    // sleep.
    std::lock_guard lock(wake_mu_);
    stopping_ = true;
  }
  // Ends a read from the helper that is under way, so the join need not sit out its timeout.
  cancel_ = true;
  wake_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  StopHelper();
}

// Call once: assigning to a thread that is still joinable terminates the process. The first tick
// comes one interval after the start.
void FlowerRunsWatch::Start() {
  thread_ = std::thread([this] {
    std::unique_lock lock(wake_mu_);
    while (!stopping_) {
      wake_cv_.wait_for(lock, config_.interval, [this] { return stopping_; });
      if (stopping_) break;
      // A tick can block on the helper for a whole timeout. With wake_mu_ held, the destructor
      // could not get as far as setting cancel_.
      lock.unlock();
      Tick();
      lock.lock();
    }
  });
}

// Returns a copy. An unknown job and one not read yet look alike: both give an empty value.
api::FlowerRuns FlowerRunsWatch::Get(const std::string& jobID) const {
  std::lock_guard lock(data_mu_);
  auto it = data_.find(jobID);
  if (jobID.empty() || it == data_.end()) return {};
  return it->second;
}

// Moves the runs out and erases the entry, so a second call gets an empty value. Sync does not add
// the entry again while the job stays watched, and RecordRuns drops an answer that comes too late.
api::FlowerRuns FlowerRunsWatch::Take(const std::string& jobID) {
  std::lock_guard lock(data_mu_);
  auto it = data_.find(jobID);
  if (jobID.empty() || it == data_.end()) return {};
  api::FlowerRuns runs = std::move(it->second);
  data_.erase(it);
  return runs;
}

void FlowerRunsWatch::RecordError(const std::string& jobID, const std::string& why) {
  {
    std::lock_guard lock(data_mu_);
    // The last runs read and their time stay beside the error.
    if (auto it = data_.find(jobID); it != data_.end()) it->second.Error = why;
  }
  auto w = watched_.find(jobID);
  if (w == watched_.end()) return;
  // Said once; a failure that goes on is not news.
  if (why != w->second.lastLoggedError) {
    logger_.Warning("Cannot read the Flower runs of job {}: {}", jobID, EscapeForLog(why));
    w->second.lastLoggedError = why;
  } else {
    logger_.Debug("Still cannot read the Flower runs of job {}: {}", jobID, EscapeForLog(why));
  }
}

void FlowerRunsWatch::RecordRuns(const std::string& jobID, std::vector<api::FlowerRun> runs) {
  {
    std::lock_guard lock(data_mu_);
    auto it = data_.find(jobID);
    // Taken meanwhile: the stack ended and its record has its runs.
    if (it == data_.end()) return;
    it->second.Runs = std::move(runs);
    it->second.Updated = Timestamp::Now();
    it->second.Error.clear();
  }
  auto w = watched_.find(jobID);
  if (w == watched_.end()) return;
  if (!w->second.read) {
    logger_.Info("Reading the Flower runs of job {} through the login proxy at {}", jobID,
                 w->second.address);
    w->second.read = true;
  } else if (!w->second.lastLoggedError.empty()) {
    logger_.Info("Reading the Flower runs of job {} again", jobID);
  }
  // The same failure, coming back after a good read, is then a warning again.
  w->second.lastLoggedError.clear();
}

// The addresses are forgotten even without a helper: they are those the ended process was asked
// about, and a new one knows none.
std::string FlowerRunsWatch::StopHelper(std::chrono::milliseconds grace) {
  helper_addresses_.clear();
  if (!helper_) return "";
  std::string how = helper_->End(grace);
  helper_.reset();
  helper_pid_ = 0;
  return how;
}

// Ends the helper to learn how it went and its last words, but leaves helper_ set. Callers pass
// the result to Fail with `end` true, which lets go of it.
std::string FlowerRunsWatch::GoneReason() {
  if (!helper_) return "the runs helper is gone";
  std::string how = helper_->End(kHelperGrace);
  std::string last = helper_->LastErrorLine();
  std::string why = "the runs helper ended";
  if (!how.empty()) why += " (" + how + ")";
  if (!last.empty()) why += ": " + std::string(TrimSpace(last));
  return why;
}

// `end` is false where no helper was started. Without jobs there is no record to carry the reason,
// so it is logged here.
void FlowerRunsWatch::Fail(const std::vector<std::string>& jobs, const std::string& why, bool end) {
  // A helper that failed is not waited for: it is hung, out of step, or gone.
  if (end) StopHelper(std::chrono::milliseconds(0));
  for (const std::string& job : jobs) RecordError(job, why);
  if (jobs.empty()) logger_.Warning("The Flower runs helper failed: {}", EscapeForLog(why));
  // The pause is used first, then doubled: an interval of 5 s and a maximum of 60 s give 5, 10,
  // 20, 40, 60, 60. The cap is never below the interval. An answer that decodes resets it in Ask.
  next_start_ = Clock::now() + backoff_;
  backoff_ = std::min(backoff_ * 2, std::max(config_.maxBackoff, config_.interval));
}

void FlowerRunsWatch::Sync(const std::vector<RunsTarget>& targets) {
  // Pointers into `targets`, good for this call only. For a job ID listed twice the first target
  // counts.
  std::map<std::string, const RunsTarget*> live;
  for (const RunsTarget& t : targets) {
    if (!t.jobID.empty()) live.emplace(t.jobID, &t);
  }
  for (auto it = watched_.begin(); it != watched_.end();) {
    if (live.count(it->first) != 0) {
      ++it;
      continue;
    }
    // The stack is gone; its runs, if not taken, with it.
    {
      std::lock_guard lock(data_mu_);
      data_.erase(it->first);
    }
    it = watched_.erase(it);
  }
  for (const auto& [job, target] : live) {
    auto [it, added] = watched_.try_emplace(job);
    // Refreshed each time, so a known job is asked at its current address; its backoff and data
    // are left alone.
    it->second.address = target->address;
    if (!added) continue;
    it->second.backoff = config_.interval;
    std::lock_guard lock(data_mu_);
    data_.try_emplace(job);
  }
  if (!helper_) return;
  if (watched_.empty()) {
    // No stack left to read: the helper's memory goes back to the login node.
    StopHelper();
    backoff_ = config_.interval;
    next_start_ = {};
    return;
  }
  std::set<std::string> asked;
  // Compared by address, not by job: when a new job takes over an ended one's port, the helper is
  // not told to drop it.
  for (const auto& [job, w] : watched_) asked.insert(w.address);
  std::vector<std::string> kept;
  for (const std::string& address : helper_addresses_) {
    if (asked.count(address) != 0) {
      kept.push_back(address);
      continue;
    }
    // No reply is read for a drop. A helper that answered one would put the next Ask a line out of
    // step.
    if (Status st = helper_->Send("drop " + address, config_.callTimeout); !st.ok()) {
      Fail({}, GoneReason(), true);
      // Fail has cleared helper_addresses_, the list being walked, so the loop must not go on.
      return;
    }
  }
  helper_addresses_ = std::move(kept);
}

void FlowerRunsWatch::Tick() {
  const std::vector<RunsTarget> targets = target_();
  Sync(targets);
  if (cancel_) return;
  const auto now = Clock::now();
  std::vector<std::string> due;
  for (const RunsTarget& t : targets) {
    auto it = watched_.find(t.jobID);
    // A default nextAsk lies in the past, so a new job is due at once.
    if (!t.ask || it == watched_.end() || now < it->second.nextAsk) continue;
    if (std::find(due.begin(), due.end(), t.jobID) == due.end()) due.push_back(t.jobID);
  }
  if (due.empty()) return;
  // The longest unasked first: a stack whose question cost the helper its
  // life waits behind the others.
  std::stable_sort(due.begin(), due.end(), [this](const std::string& a, const std::string& b) {
    return watched_.at(a).lastAsked < watched_.at(b).lastAsked;
  });
  if (!helper_) {
    // The pause holds back only a start; a running helper is asked regardless.
    if (now < next_start_) return;
    if (!StartHelper(due)) return;
  }
  for (const std::string& job : due) {
    // False means the helper is gone or the server is stopping; the remaining jobs wait for a
    // later tick.
    if (cancel_ || !Ask(job, watched_.at(job))) return;
  }
}

// Sends one JSON line of settings and expects one JSON object with "ready" back. True leaves a
// helper that takes commands, false leaves none. The secret is read anew at each start, so a
// changed one takes effect with the next helper.
bool FlowerRunsWatch::StartHelper(const std::vector<std::string>& waiting) {
  auto secret = ReadFile(config_.secretFile);
  if (!secret.ok()) {
    Fail(waiting, "cannot read the proxy secret: " + secret.message(), false);
    return false;
  }
  std::string_view firstLine = secret.value();
  firstLine = TrimSpace(firstLine.substr(0, firstLine.find('\n')));
  if (!config_.scriptFile.empty()) {
    if (Status st = WritePrivateFile(config_.scriptFile, config_.scriptText); !st.ok()) {
      Fail(waiting, "cannot write the runs helper: " + st.message(), false);
      return false;
    }
  }
  process::Options options;
  options.extra_env = config_.env;
  auto child = process::LineChild::Start(config_.program, config_.args, options);
  if (!child.ok()) {
    Fail(waiting, "cannot start the runs helper: " + child.message(), false);
    return false;
  }
  helper_ = std::move(child).value();
  helper_pid_ = helper_->pid();
  const int64_t starts = ++helper_starts_;

  // The secret goes over the pipe: never on a command line or in the
  // environment, where others on the login node could read it.
  json::Value hello = json::Value::object();
  hello["user"] = proxy::kProxyUser;
  hello["secret"] = std::string(firstLine);
  hello["root_certificates"] = config_.caFile;
  // The helper's own limit, inside ours, so it can still say why.
  hello["timeout"] = std::max(0.5, 0.8 * static_cast<double>(config_.callTimeout.count()) / 1000);
  hello["limit"] = config_.limit;
  std::string line = json::Encode(hello);
  // Send is given its lines without their end, as with "list" and "drop", so one left by the
  // encoder is cut.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (Status st = helper_->Send(line, config_.callTimeout); !st.ok()) {
    Fail(waiting, GoneReason(), true);
    return false;
  }
  std::string ready;
  switch (helper_->ReadLine(&ready, config_.startTimeout, [this] { return cancel_.load(); })) {
    case process::LineChild::Read::kLine:
      break;
    // Stopping is no failure: no error is recorded and no pause grows.
    case process::LineChild::Read::kCancelled:
      StopHelper();
      return false;
    case process::LineChild::Read::kTimedOut:
      Fail(waiting,
           fmt::format("the runs helper did not start within {} ms", config_.startTimeout.count()),
           true);
      return false;
    case process::LineChild::Read::kClosed:
      Fail(waiting, GoneReason(), true);
      return false;
    case process::LineChild::Read::kTooLong:
      Fail(waiting, "the runs helper said too much at its start", true);
      return false;
  }
  auto v = json::DecodeFirst(ready);
  if (!v.ok() || !v->is_object() || !v->contains("ready")) {
    Fail(waiting, "the runs helper did not say it was ready: " + EscapeForLog(ready.substr(0, 200)),
         true);
    return false;
  }
  std::string version;
  if (auto it = v->find("flwr"); it != v->end() && it->is_string())
    version = it->get<std::string>();
  // Said for the first helper; a restart after a failure is no news.
  const std::string note =
      fmt::format("Started the Flower runs helper (process {}, Flower {}) for the stacks' runs",
                  helper_->pid(), EscapeForLog(version));
  if (starts == 1) {
    logger_.Info("{}", note);
  } else {
    logger_.Debug("{}", note);
  }
  return true;
}

// Needs a running helper. False ends the round; a refusal returns true, since the helper can go on
// with the next job.
bool FlowerRunsWatch::Ask(const std::string& jobID, Watched& w) {
  w.lastAsked = Clock::now();
  if (std::find(helper_addresses_.begin(), helper_addresses_.end(), w.address) ==
      helper_addresses_.end()) {
    // Noted before sending, so Sync has the address dropped later even if the answer was a
    // refusal.
    helper_addresses_.push_back(w.address);
  }
  // A question that cost the helper its life is asked again later, and
  // later each time, so one stack cannot keep the others' helper restarting.
  auto failed = [&](const std::string& why) {
    // Two pauses grow here: Fail's for starting a helper, and the job's own. Another job's answer
    // resets the first, while this job's goes on doubling.
    Fail({jobID}, why, true);
    w.nextAsk = Clock::now() + w.backoff;
    w.backoff = std::min(w.backoff * 2, std::max(config_.maxBackoff, config_.interval));
    return false;
  };
  if (Status st = helper_->Send("list " + w.address, config_.callTimeout); !st.ok()) {
    return failed(GoneReason());
  }
  std::string line;
  switch (helper_->ReadLine(&line, config_.callTimeout, [this] { return cancel_.load(); })) {
    case process::LineChild::Read::kLine:
      break;
    // The helper is left running; the destructor stops it after the join.
    case process::LineChild::Read::kCancelled:
      return false;
    case process::LineChild::Read::kTimedOut:
      // A hung helper is of no more use: the next one starts afresh.
      return failed(
          fmt::format("no answer from the runs helper within {} ms", config_.callTimeout.count()));
    case process::LineChild::Read::kClosed:
      return failed(GoneReason());
    case process::LineChild::Read::kTooLong:
      return failed("the runs helper's answer is too long");
  }
  std::string refusal;
  auto runs = DecodeRunsAnswer(line, &refusal);
  if (!runs.ok()) {
    // Out of step with us: its next line could answer anything.
    return failed("a bad answer from the runs helper: " + runs.message());
  }
  // It answered: the helper itself is fine.
  backoff_ = config_.interval;
  if (!refusal.empty()) {
    // Flower's or the proxy's no, for this stack alone: it is asked again
    // after a pause of its own.
    RecordError(jobID, refusal);
    // Refusals have a cap of their own, maxRefusalBackoff, and do not delay the other jobs.
    w.nextAsk = Clock::now() + w.backoff;
    w.backoff = std::min(w.backoff * 2, std::max(config_.maxRefusalBackoff, config_.interval));
    return true;
  }
  RecordRuns(jobID, std::move(runs).value());
  w.backoff = config_.interval;
  // Due again at the next tick.
  w.nextAsk = {};
  return true;
}

}  // namespace corvane::server
