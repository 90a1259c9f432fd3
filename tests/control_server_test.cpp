// The control server in-process: its job watch, its state file and its
// proxy routes, with stand-in SLURM answers (the real cluster runs in
// tests/integration).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "flower/stack_tls.h"
#include "server/control_server.h"
#include "testutil.h"

namespace corvane::server {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

// Answers each tool from a table that a test may change; records every call.
class FakeRunner : public slurm::CommandRunner {
 public:
  using Answer = std::function<slurm::CommandResult(const std::vector<std::string>&)>;

  slurm::CommandResult Run(const std::string& tool,
                           const std::vector<std::string>& args) const override {
    std::lock_guard lock(mu_);
    calls_.push_back(tool + (args.empty() ? "" : " " + fmt::format("{}", fmt::join(args, " "))));
    auto it = answers_.find(tool);
    if (it == answers_.end()) return slurm::CommandResult{tool, "", Error("exit status 1")};
    return it->second(args);
  }

  void SetAnswer(const std::string& tool, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[tool] = std::move(answer);
  }
  void Set(const std::string& tool, std::string output, bool fail = false) {
    std::lock_guard lock(mu_);
    answers_[tool] = [tool, output, fail](const std::vector<std::string>&) {
      slurm::CommandResult r{tool, output, std::nullopt};
      if (fail) r.Error = Error("exit status 1");
      return r;
    };
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t Count(const std::string& tool) const {
    std::lock_guard lock(mu_);
    return std::count_if(calls_.begin(), calls_.end(),
                         [&](const std::string& c) { return c.rfind(tool, 0) == 0; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;
  std::map<std::string, Answer> answers_;
};

class FakeRoutes : public RouteControl {
 public:
  // By the login side's port: what it forwards to, the node's address.
  Status SetControlRoute(int64_t port, const std::string& ip, int64_t nodePort,
                         const std::string& caFile) override {
    if (fail) return Error("caddy reload: exit status 1");
    routes[port] = ip;
    node_ports[port] = nodePort;
    log.push_back(fmt::format("set {} {} {}", port, ip, caFile.empty() ? "plain" : "tls"));
    return Status::Ok();
  }
  Status RemoveControlRoute(int64_t port) override {
    if (remove_failures > 0) {
      --remove_failures;
      log.push_back(fmt::format("remove {} failed", port));
      return Error("caddy reload: exit status 1");
    }
    routes.erase(port);
    log.push_back(fmt::format("remove {}", port));
    return Status::Ok();
  }
  Status RemoveAllControlRoutes() override {
    routes.clear();
    log.push_back("remove all");
    return Status::Ok();
  }
  std::map<int64_t, std::string> routes;
  std::map<int64_t, int64_t> node_ports;
  std::vector<std::string> log;
  bool fail = false;
  int remove_failures = 0;  // how many removals fail before they work again
};

class ControlServerTest : public ::testing::Test {
 protected:
  ControlServerTest() : home_env_("HOME", home_.path()), logger_(NewLogger(false)) {
    runner_->Set("sbatch", "Submitted batch job 7\n");
    runner_->Set("scancel", "");
    JobOnNodes("JobState=RUNNING Reason=None ExitCode=0:0", {"10.0.0.5", "10.0.0.6"});
  }

  // scontrol: job 7 in `job` state on nodes at `addrs`.
  void JobOnNodes(const std::string& job, const std::vector<std::string>& addrs) {
    runner_->SetAnswer("scontrol", [job, addrs](const std::vector<std::string>& args) {
      slurm::CommandResult r{"scontrol", "", std::nullopt};
      if (args.size() >= 2 && args[1] == "job") {
        r.Output = "JobId=7 JobName=flower-stack " + job + " NodeList=node[1-2]\n";
      } else {
        for (size_t i = 0; i < addrs.size(); ++i) {
          r.Output +=
              fmt::format("NodeName=node{0} NodeAddr={1} NodeHostName=node{0}\n", i + 1, addrs[i]);
        }
      }
      return r;
    });
  }

  // The CA the server agent of a job (7 unless told) makes.
  void MakeStackCA(const std::string& jobID = "7") {
    testutil::WriteTestFile(
        flower::StackTLSFiles(home_.path() + "/.corvane/tmp/flwr/" + jobID + "/tls").caFile, "CA\n",
        0600);
  }

  std::unique_ptr<ControlServer> NewServer(bool plainRoutes = false) {
    ControlServerConfig config;
    config.host = "127.0.0.1";
    config.port = "8080";
    config.plainRoutes = plainRoutes;
    config.stackProxyPortLast = last_stack_port_;
    return std::make_unique<ControlServer>(logger_, config, runner_, routes_);
  }

  // The credential of the stack `name`, read where spin put it.
  std::string Credential(const std::string& name = "default") const {
    return testutil::JobCredential(home_.path(), name);
  }

  // A request as it comes from `peer`, with `credential` (none when empty).
  static std::pair<int, nlohmann::json> Call(ControlServer& s, const std::string& method,
                                             const std::string& path, const std::string& body = "",
                                             const std::string& peer = "",
                                             const std::string& credential = "") {
    http::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    req.peer = peer;
    if (!credential.empty()) req.headers.emplace(api::kJobCredentialHeader, credential);
    http::Response res;
    if (path == "/api/spin") s.HandleSpin(req, res);
    if (path == "/api/stacks") s.HandleStacks(req, res);
    if (path.rfind("/api/stacks/", 0) == 0) s.HandleStack(req, res);
    if (path == "/api/flower/server") s.HandleFlowerServer(req, res);
    if (path == "/api/flower/client") s.HandleFlowerClient(req, res);
    if (path == "/api/flower/heartbeat") s.HandleFlowerHeartbeat(req, res);
    if (path == "/api/flower/route") s.HandleFlowerRoute(req, res);
    return {res.status, nlohmann::json::parse(res.body, nullptr, false)};
  }

  // The server node's registration, sent from its own address with the
  // stack's credential.
  std::pair<int, nlohmann::json> RegisterServer(ControlServer& s, const std::string& ip,
                                                int64_t port,
                                                const std::string& stack = "default") {
    return Call(s, "POST", "/api/flower/server",
                fmt::format(R"({{"ip":"{}","server_app_io_api_port":{},"fleet_api_port":{},)"
                            R"("control_api_port":{}}})",
                            ip, port, port, port),
                ip, Credential(stack));
  }

  // SLURM of several jobs: sbatch hands out 7, 8, 9, ...; scontrol answers
  // each job with its entry of `jobs` (its state, then its node addresses).
  struct StandInJob {
    std::string state;
    std::vector<std::string> addrs;
    std::string name = "flower-stack";
    std::string user = CurrentUserName();
  };
  void ManyJobs(std::shared_ptr<std::map<std::string, StandInJob>> jobs) {
    auto next = std::make_shared<int>(7);
    runner_->SetAnswer("sbatch", [next](const std::vector<std::string>&) {
      return slurm::CommandResult{"sbatch", fmt::format("Submitted batch job {}\n", (*next)++),
                                  std::nullopt};
    });
    runner_->SetAnswer("scontrol", [jobs](const std::vector<std::string>& args) {
      slurm::CommandResult r{"scontrol", "", std::nullopt};
      const std::string& id = args.back();
      if (args.size() >= 2 && args[1] == "job") {
        auto it = jobs->find(id);
        if (it == jobs->end()) return r;
        r.Output = fmt::format("JobId={} JobName={} UserId={}(1000) {} NodeList=nodes-of-{}\n", id,
                               it->second.name, it->second.user, it->second.state, id);
        return r;
      }
      // "show node -o nodes-of-<job>"
      auto it = jobs->find(id.substr(id.rfind('-') + 1));
      if (it == jobs->end()) return r;
      for (size_t i = 0; i < it->second.addrs.size(); ++i) {
        r.Output += fmt::format("NodeName=n{0}-{1} NodeAddr={2} NodeHostName=n{0}-{1}\n", id, i,
                                it->second.addrs[i]);
      }
      return r;
    });
  }

  // A submitted stack whose server node registered at 10.0.0.5:9093.
  void SpinWithServer(ControlServer& s) {
    ASSERT_EQ(Call(s, "POST", "/api/spin", R"({"num_nodes": 1})").first, 200);
    MakeStackCA();
    ASSERT_EQ(RegisterServer(s, "10.0.0.5", 9093).first, 200);
  }

  std::string StateFile() const { return home_.path() + "/.corvane/data/stack.json"; }

  TempDir home_;
  ScopedEnv home_env_;
  Logger logger_;
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  std::shared_ptr<FakeRoutes> routes_ = std::make_shared<FakeRoutes>();
  // The stacks' proxy ports are 9094 to this one.
  int64_t last_stack_port_ = 9113;
};

// What SLURM says of the job decides whether the stack goes on; only a
// definite answer ends it.
TEST_F(ControlServerTest, JobWatchEndsTheStackOnlyOnADefiniteAnswer) {
  struct Case {
    const char* name;
    std::string scontrol;
    bool fails;
    bool ends;
    std::string state, reason, exit_code;  // the stack's SLURM fields, or the last stack's
    // What the site's accounting says, asked only once the controller has
    // forgotten the job.
    std::string sacct = "";
    bool sacct_fails = false;
  };
  const std::vector<Case> cases = {
      {"pending", "JobId=7 JobName=flower-stack JobState=PENDING Reason=Resources ExitCode=0:0",
       false, false, "PENDING", "Resources", ""},
      {"running", "JobId=7 JobState=RUNNING Reason=None ExitCode=0:0 EndTime=Unknown", false, false,
       "RUNNING", "None", ""},
      {"timeout", "JobId=7 JobState=TIMEOUT Reason=TimeLimit Dependency=(null) ExitCode=0:15",
       false, true, "TIMEOUT", "TimeLimit", "0:15"},
      {"cancelled outside", "JobId=7 JobState=CANCELLED Reason=None ExitCode=0:0", false, true,
       "CANCELLED", "", "0:0"},
      {"node fail", "JobId=7 JobState=NODE_FAIL Reason=NodeDown ExitCode=0:0", false, true,
       "NODE_FAIL", "NodeDown", "0:0"},
      {"failed", "JobId=7 JobState=FAILED Reason=NonZeroExitCode ExitCode=1:0", false, true,
       "FAILED", "NonZeroExitCode", "1:0"},
      {"out of memory", "JobId=7 JobState=OUT_OF_MEMORY Reason=OutOfMemory ExitCode=0:125", false,
       true, "OUT_OF_MEMORY", "OutOfMemory", "0:125"},
      {"preempted", "JobId=7 JobState=PREEMPTED Reason=None ExitCode=0:15", false, true,
       "PREEMPTED", "", "0:15"},
      {"boot fail", "JobId=7 JobState=BOOT_FAIL Reason=NodeDown ExitCode=0:0", false, true,
       "BOOT_FAIL", "NodeDown", "0:0"},
      {"deadline", "JobId=7 JobState=DEADLINE Reason=DeadLine ExitCode=0:0", false, true,
       "DEADLINE", "DeadLine", "0:0"},
      {"completed", "JobId=7 JobState=COMPLETED Reason=None ExitCode=0:0", false, true, "COMPLETED",
       "", "0:0"},
      // Its processes are still being reaped: not over yet.
      {"completing", "JobId=7 JobState=COMPLETING Reason=None ExitCode=0:0", false, false,
       "COMPLETING", "None", ""},
      {"forgotten, no accounting", "slurm_load_jobs error: Invalid job id specified\n", true, true,
       "UNKNOWN", "no longer known to SLURM", "",
       "sacct: error: Slurm accounting storage is disabled\n", true},
      {"forgotten, not in accounting", "slurm_load_jobs error: Invalid job id specified\n", true,
       true, "UNKNOWN", "no longer known to SLURM", "", ""},
      {"forgotten, in accounting", "slurm_load_jobs error: Invalid job id specified\n", true, true,
       "TIMEOUT", "TimeLimit", "0:15", "TIMEOUT|0:15|TimeLimit\n"},
      {"forgotten, cancelled by a user", "slurm_load_jobs error: Invalid job id specified\n", true,
       true, "CANCELLED", "", "0:15", "CANCELLED by 1000|0:15|None\n"},
      {"controller down", "slurm_load_jobs error: Unable to contact slurm controller\n", true,
       false, "", "", ""},
      {"garbage", "something else entirely", false, false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobOnNodes("JobState=RUNNING Reason=None ExitCode=0:0", {"10.0.0.5"});
    auto s = NewServer();
    SpinWithServer(*s);
    runner_->Set("scontrol", c.scontrol, c.fails);
    runner_->Set("sacct", c.sacct, c.sacct_fails);
    s->CheckJob();
    auto [status, body] = Call(*s, "GET", "/api/spin");
    if (c.ends) {
      EXPECT_EQ(status, 404) << body;
      EXPECT_EQ(body["last_stack"]["job_id"], "7");
      EXPECT_EQ(body["last_stack"]["state"], c.state);
      EXPECT_EQ(body["last_stack"].value("reason", ""), c.reason);
      EXPECT_EQ(body["last_stack"].value("exit_code", ""), c.exit_code);
      EXPECT_EQ(routes_->routes.count(9093), 0u) << "the ended stack's route must go";
      // And the next spin is accepted.
      EXPECT_EQ(Call(*s, "POST", "/api/spin", R"({"num_nodes": 1})").first, 200);
    } else {
      EXPECT_EQ(status, 200) << body;
      EXPECT_EQ(body["state"].value("slurm_state", ""), c.state);
      EXPECT_EQ(body["state"].value("slurm_reason", ""), c.reason);
      EXPECT_EQ(routes_->routes.at(9093), "10.0.0.5");
    }
  }
}

// A job may wait in the queue as long as its request allows, and no longer:
// then it is cancelled, and the last stack says why.
TEST_F(ControlServerTest, PendingPastItsTimeoutIsCancelled) {
  auto s = NewServer();
  ASSERT_EQ(Call(*s, "POST", "/api/spin", R"({"num_nodes": 1, "pending_timeout": "1s"})").first,
            200);
  runner_->Set("scontrol", "JobId=7 JobState=PENDING Reason=Priority ExitCode=0:0");
  s->CheckJob();
  EXPECT_EQ(Call(*s, "GET", "/api/spin").first, 200) << "cancelled before its time";
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  s->CheckJob();
  auto [status, body] = Call(*s, "GET", "/api/spin");
  ASSERT_EQ(status, 404) << body;
  EXPECT_EQ(body["last_stack"]["state"], "CANCELLED");
  EXPECT_EQ(body["last_stack"]["reason"], "pending longer than 1s (SLURM: Priority)");
  const auto calls = runner_->Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "scancel 7"), calls.end());

  // Running in time, or no timeout at all: never cancelled.
  for (const char* body : {R"({"num_nodes": 1, "pending_timeout": "1s"})", R"({"num_nodes": 1})"}) {
    ASSERT_EQ(Call(*s, "POST", "/api/spin", body).first, 200);
    runner_->Set("scontrol", std::string("JobId=7 JobState=") +
                                 (std::string(body).find("pending") != std::string::npos
                                      ? "RUNNING Reason=None"
                                      : "PENDING Reason=Resources") +
                                 " ExitCode=0:0");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    s->CheckJob();
    EXPECT_EQ(Call(*s, "GET", "/api/spin").first, 200) << body;
    ASSERT_EQ(Call(*s, "DELETE", "/api/spin").first, 200);
  }
}

// The stack lives in the state file, so a restarted server still knows it.
TEST_F(ControlServerTest, RestartResumesALiveJobAndForgetsAnEndedOne) {
  {
    auto s = NewServer();
    SpinWithServer(*s);
  }
  EXPECT_EQ(testutil::FileMode(StateFile()), 0600);

  // Still running: resumed with its nodes, its route kept, and DELETE cancels it.
  runner_->Set("scontrol", "JobId=7 JobState=RUNNING Reason=None ExitCode=0:0");
  routes_->routes[9094] = "10.0.0.9";  // a stale route of an older stack
  {
    auto s = NewServer();
    s->Restore();
    auto [status, body] = Call(*s, "GET", "/api/spin");
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(body["job_id"], "7");
    EXPECT_EQ(body["state"]["server_node"]["ip"], "10.0.0.5");
    EXPECT_EQ(body["state"]["completed_nodes"], 1);
    EXPECT_EQ(routes_->routes, (std::map<int64_t, std::string>{{9093, "10.0.0.5"}}));
    EXPECT_EQ(Call(*s, "POST", "/api/spin", R"({"num_nodes": 1})").first, 409);
  }
  {
    auto s = NewServer();
    s->Restore();
    EXPECT_EQ(Call(*s, "DELETE", "/api/spin").first, 200);
    EXPECT_EQ(runner_->Calls().back(), "scancel 7");
  }

  // Ended while the server was stopped: it becomes the last stack.
  JobOnNodes("JobState=RUNNING Reason=None ExitCode=0:0", {"10.0.0.5"});
  {
    auto s = NewServer();
    SpinWithServer(*s);
  }
  runner_->Set("scontrol", "JobId=7 JobState=COMPLETED Reason=None ExitCode=0:0");
  auto s = NewServer();
  s->Restore();
  auto [status, body] = Call(*s, "GET", "/api/spin");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body["last_stack"]["state"], "COMPLETED");
  EXPECT_TRUE(routes_->routes.empty());
}

// A stack's name is its key: a table of valid and invalid names, one live
// stack per name, and the collection's routes beside /api/spin's.
TEST_F(ControlServerTest, StacksAreNamedAndANameHoldsOneLiveStack) {
  auto jobs = std::make_shared<std::map<std::string, StandInJob>>();
  ManyJobs(jobs);
  auto s = NewServer();
  const std::string longest(32, 'a');
  const std::vector<std::pair<std::string, int>> names = {
      {"exp-1", 200}, {"a", 200},           {"0", 200},     {longest, 200},
      {"", 400},      {longest + "a", 400}, {"Exp1", 400},  {"exp_1", 400},
      {"exp 1", 400}, {"../x", 400},        {"exp/1", 400}, {"\xc3\xa9t\xc3\xa9", 400},
  };
  size_t submitted = 0;
  for (const auto& [name, want] : names) {
    SCOPED_TRACE(name);
    auto [status, body] =
        Call(*s, "POST", "/api/stacks", nlohmann::json{{"name", name}, {"num_nodes", 1}}.dump());
    EXPECT_EQ(status, want) << body;
    if (want == 200) ++submitted;
    EXPECT_EQ(runner_->Count("sbatch"), submitted) << "a refused name submits nothing";
  }
  // Not a string: the body is refused as a whole.
  EXPECT_EQ(Call(*s, "POST", "/api/stacks", R"({"name": 3, "num_nodes": 1})").first, 400);

  // A live name is taken; the others and the default one are free.
  auto [dup, dupBody] = Call(*s, "POST", "/api/stacks", R"({"name":"exp-1","num_nodes":2})");
  EXPECT_EQ(dup, 409);
  EXPECT_EQ(dupBody["state"]["job_id"], "7");
  EXPECT_EQ(runner_->Count("sbatch"), submitted);
  // Without a name, POST /api/stacks is /api/spin's stack.
  auto [plain, plainBody] = Call(*s, "POST", "/api/stacks", R"({"num_nodes": 1})");
  ASSERT_EQ(plain, 200) << plainBody;
  EXPECT_EQ(plainBody["state"]["name"], "default");
  EXPECT_EQ(Call(*s, "POST", "/api/spin", R"({"num_nodes": 1})").first, 409);
  EXPECT_EQ(Call(*s, "GET", "/api/spin").second["job_id"], plainBody["job_id"]);

  auto [one, oneBody] = Call(*s, "GET", "/api/stacks/exp-1");
  ASSERT_EQ(one, 200) << oneBody;
  EXPECT_EQ(oneBody["job_id"], "7");
  EXPECT_EQ(oneBody["state"]["name"], "exp-1");
  EXPECT_EQ(Call(*s, "GET", "/api/stacks/nope").first, 404);
  EXPECT_EQ(Call(*s, "GET", "/api/stacks/Bad").first, 400);
  EXPECT_EQ(Call(*s, "DELETE", "/api/stacks/nope").first, 404);

  // DELETE ends one stack; the collection lists the live ones by name and
  // how the ended one went.
  ASSERT_EQ(Call(*s, "DELETE", "/api/stacks/exp-1").first, 200);
  EXPECT_EQ(runner_->Calls().back(), "scancel 7");
  auto [gone, goneBody] = Call(*s, "GET", "/api/stacks/exp-1");
  EXPECT_EQ(gone, 404);
  EXPECT_EQ(goneBody["last_stack"]["state"], "CANCELLED");
  auto [all, allBody] = Call(*s, "GET", "/api/stacks");
  ASSERT_EQ(all, 200);
  std::vector<std::string> live;
  for (const auto& st : allBody["stacks"]) live.push_back(st["name"]);
  EXPECT_EQ(live, (std::vector<std::string>{"0", "a", longest, "default"}));
  ASSERT_EQ(allBody["ended"].size(), 1u);
  EXPECT_EQ(allBody["ended"][0]["name"], "exp-1");
  EXPECT_EQ(allBody["ended"][0]["job_id"], "7");
  // The name is free again.
  EXPECT_EQ(Call(*s, "POST", "/api/stacks", R"({"name":"exp-1","num_nodes":1})").first, 200);
}

// Two stacks side by side: each registration, heartbeat and long-poll finds
// its own stack by the job's credential, and the job watch ends one without
// touching the other.
TEST_F(ControlServerTest, TwoStacksLiveApart) {
  auto jobs = std::make_shared<std::map<std::string, StandInJob>>();
  (*jobs)["7"] = {"JobState=RUNNING Reason=None ExitCode=0:0", {"10.0.0.5", "10.0.0.6"}};
  (*jobs)["8"] = {"JobState=RUNNING Reason=None ExitCode=0:0", {"10.0.0.7", "10.0.0.8"}};
  ManyJobs(jobs);
  auto s = NewServer();
  ASSERT_EQ(Call(*s, "POST", "/api/spin", R"({"num_nodes": 1})").first, 200);
  ASSERT_EQ(Call(*s, "POST", "/api/stacks", R"({"name":"exp2","num_nodes":1})").first, 200);
  const std::string mine = Credential("exp2");
  ASSERT_FALSE(mine.empty());
  ASSERT_NE(mine, Credential());

  // exp2's server registers with exp2's credential, on its own proxy port.
  MakeStackCA("8");
  ASSERT_EQ(RegisterServer(*s, "10.0.0.7", 9093, "exp2").first, 200);
  EXPECT_EQ(routes_->routes, (std::map<int64_t, std::string>{{9094, "10.0.0.7"}}));
  MakeStackCA();
  ASSERT_EQ(RegisterServer(*s, "10.0.0.5", 9093).first, 200);
  EXPECT_EQ(routes_->routes,
            (std::map<int64_t, std::string>{{9093, "10.0.0.5"}, {9094, "10.0.0.7"}}));
  // A credential admits its own job's nodes only.
  EXPECT_EQ(Call(*s, "POST", "/api/flower/client", R"({"ip":"10.0.0.6"})", "10.0.0.6", mine).first,
            403);
  EXPECT_EQ(Call(*s, "POST", "/api/flower/client", R"({"ip":"10.0.0.8"})", "10.0.0.8", mine).first,
            200);
  EXPECT_EQ(Call(*s, "POST", "/api/flower/client", R"({"ip":"10.0.0.6"})", "10.0.0.6", Credential())
                .first,
            200);
  auto exp2 = Call(*s, "GET", "/api/stacks/exp2").second;
  EXPECT_EQ(exp2["state"]["status"], "running");
  EXPECT_EQ(exp2["state"]["client_nodes"].size(), 1u);
  EXPECT_TRUE(exp2["state"]["client_nodes"].contains("client-10.0.0.8"));

  // The long-poll answers with the server of the credential's stack; one
  // without a credential waits for the default stack's.
  EXPECT_EQ(Call(*s, "GET", "/api/flower/server", "", "10.0.0.8", mine).second["ip"], "10.0.0.7");
  EXPECT_EQ(Call(*s, "GET", "/api/flower/server").second["ip"], "10.0.0.5");

  // A heartbeat moves its own stack only.
  auto beat =
      Call(*s, "POST", "/api/flower/heartbeat",
           R"({"role":"client","ip":"10.0.0.8","state":"exited","exit_code":1})", "10.0.0.8", mine);
  ASSERT_EQ(beat.first, 200) << beat.second;
  EXPECT_EQ(Call(*s, "GET", "/api/stacks/exp2").second["state"]["status"], "degraded");
  EXPECT_EQ(Call(*s, "GET", "/api/spin").second["state"]["status"], "running");

  // SLURM ends job 8: exp2 ends, the default stack and its route stay.
  (*jobs)["8"].state = "JobState=COMPLETED Reason=None ExitCode=0:0";
  s->CheckJob();
  auto [gone, goneBody] = Call(*s, "GET", "/api/stacks/exp2");
  EXPECT_EQ(gone, 404);
  EXPECT_EQ(goneBody["last_stack"]["state"], "COMPLETED");
  EXPECT_EQ(Call(*s, "GET", "/api/spin").first, 200);
  EXPECT_EQ(routes_->routes, (std::map<int64_t, std::string>{{9093, "10.0.0.5"}}));
  // Its credential went with it.
  EXPECT_EQ(Call(*s, "POST", "/api/flower/client", R"({"ip":"10.0.0.8"})", "10.0.0.8", mine).first,
            403);
  EXPECT_EQ(Credential("exp2"), "");
  // Nor does its long-poll lead to the other stack's server.
  EXPECT_EQ(Call(*s, "GET", "/api/flower/server", "", "10.0.0.8", mine).first, 404);
}

// A running stack takes SuperNodes in jobs of their own, which start after
// its job and register as its nodes; the newest are given back first, only
// once SLURM confirms each is still this user's SuperNode of this stack; a
// job that ends leaves the stack, and the stack's end takes them all.
TEST_F(ControlServerTest, ScaleAddsSuperNodeJobsAndGivesTheNewestBack) {
  const std::string running = "JobState=RUNNING Reason=None ExitCode=0:0";
  auto jobs = std::make_shared<std::map<std::string, StandInJob>>();
  (*jobs)["7"] = {running, {"10.0.0.5", "10.0.0.6"}};
  ManyJobs(jobs);
  auto s = NewServer();
  SpinWithServer(*s);
  const std::string cred = Credential();
  ASSERT_EQ(Call(*s, "POST", "/api/flower/client", R"({"ip":"10.0.0.6"})", "10.0.0.6", cred).first,
            200);
  const std::string scale = "/api/stacks/default/scale";

  auto [added, addedBody] = Call(*s, "POST", scale, R"({"delta": 2, "partition": "big"})");
  ASSERT_EQ(added, 200) << addedBody;
  EXPECT_EQ(addedBody["state"]["added_jobs"].size(), 2u);
  EXPECT_EQ(addedBody["state"]["expected_nodes"], 4);
  EXPECT_EQ(addedBody["state"]["status"], "running") << "queued SuperNodes stop nothing";
  size_t submits = 0;
  for (const std::string& call : runner_->Calls()) {
    if (call.rfind("sbatch", 0) != 0 || call.find("supernode") == std::string::npos) continue;
    ++submits;
    EXPECT_NE(call.find("--dependency=after:7"), std::string::npos) << call;
    EXPECT_NE(call.find("--partition=big"), std::string::npos) << call;
  }
  EXPECT_EQ(submits, 2u);
  (*jobs)["8"] = {running, {"10.0.0.7"}, "flower-supernode-7"};
  (*jobs)["9"] = {running, {"10.0.0.8"}, "flower-supernode-7"};

  // An added node registers as its own job's, which must be the stack's.
  struct Case {
    const char* name;
    std::string body, peer;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"added node naming its job", R"({"ip":"10.0.0.7","job_id":"8"})", "10.0.0.7", 200},
           {"added node without its job", R"({"ip":"10.0.0.8"})", "10.0.0.8", 403},
           {"a job not added to the stack", R"({"ip":"10.0.0.8","job_id":"99"})", "10.0.0.8", 403},
           {"another added job's node", R"({"ip":"10.0.0.8","job_id":"8"})", "10.0.0.8", 403},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call(*s, "POST", "/api/flower/client", c.body, c.peer, cred).first, c.status);
  }
  auto state = Call(*s, "GET", "/api/spin").second["state"];
  EXPECT_EQ(state["completed_nodes"], 3);
  EXPECT_EQ(state["client_nodes"]["client-10.0.0.7-job8"]["job_id"], "8");
  EXPECT_EQ(
      Call(*s, "POST", "/api/flower/heartbeat",
           R"({"role":"client","ip":"10.0.0.7","state":"ready","job_id":"8"})", "10.0.0.7", cred)
          .first,
      200);

  // Never more than were added, and never a job that is no longer this
  // user's SuperNode of this stack: nothing is cancelled then.
  EXPECT_EQ(Call(*s, "POST", scale, R"({"delta": -3})").first, 409);
  (*jobs)["9"].user = "mallory";
  EXPECT_EQ(Call(*s, "POST", scale, R"({"delta": -1})").first, 409);
  (*jobs)["9"] = {running, {"10.0.0.8"}, "flower-stack"};
  EXPECT_EQ(Call(*s, "POST", scale, R"({"delta": -1})").first, 409);
  EXPECT_EQ(runner_->Count("scancel"), 0u);
  (*jobs)["9"].name = "flower-supernode-7";
  auto [removed, removedBody] = Call(*s, "POST", scale, R"({"delta": -1})");
  ASSERT_EQ(removed, 200) << removedBody;
  EXPECT_EQ(runner_->Calls().back(), "scancel 9") << "the newest first";
  EXPECT_EQ(removedBody["state"]["added_jobs"].size(), 1u);
  EXPECT_EQ(removedBody["state"]["expected_nodes"], 3);

  // A restart keeps the added job with its stack.
  s = NewServer();
  s->Restore();
  ASSERT_EQ(Call(*s, "GET", "/api/spin").second["state"]["added_jobs"][0]["job_id"], "8");

  // SLURM ends job 8: it and its node leave the stack, which runs on.
  (*jobs)["8"].state = "JobState=COMPLETED Reason=None ExitCode=0:0";
  s->CheckJob();
  state = Call(*s, "GET", "/api/spin").second["state"];
  EXPECT_FALSE(state.contains("added_jobs")) << state;
  EXPECT_FALSE(state["client_nodes"].contains("client-10.0.0.7-job8"));
  EXPECT_EQ(state["expected_nodes"], 2);
  EXPECT_EQ(state["status"], "running");

  // A refusal part way leaves none of the request's jobs behind.
  auto next = std::make_shared<int>(10);
  runner_->SetAnswer("sbatch", [next](const std::vector<std::string>&) {
    if ((*next)++ == 10) {
      return slurm::CommandResult{"sbatch", "Submitted batch job 10\n", std::nullopt};
    }
    return slurm::CommandResult{"sbatch", "sbatch: error: QOSMaxSubmitJobPerUserLimit\n",
                                Error("exit status 1")};
  });
  auto [refused, refusedBody] = Call(*s, "POST", scale, R"({"delta": 2})");
  EXPECT_EQ(refused, 500);
  EXPECT_NE(refusedBody["message"].get<std::string>().find("QOSMaxSubmitJobPerUserLimit"),
            std::string::npos)
      << refusedBody;
  EXPECT_EQ(runner_->Calls().back(), "scancel 10");
  EXPECT_FALSE(Call(*s, "GET", "/api/spin").second["state"].contains("added_jobs"));

  // The stack's end cancels its added SuperNodes, queued ones included.
  runner_->Set("sbatch", "Submitted batch job 11\n");
  ASSERT_EQ(Call(*s, "POST", scale, R"({"delta": 1})").first, 200);
  ASSERT_EQ(Call(*s, "DELETE", "/api/spin").first, 200);
  const auto calls = runner_->Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "scancel 11"), calls.end());
}

// Each stack holds a login proxy port for its life: the default stack the
// proxy's own, the others the lowest of the range that no live stack holds.
// With every port taken, a spin is refused and nothing is submitted.
TEST_F(ControlServerTest, EachStackHoldsAProxyPortForItsLife) {
  auto jobs = std::make_shared<std::map<std::string, StandInJob>>();
  for (int id = 7; id < 13; ++id) {
    (*jobs)[std::to_string(id)] = {"JobState=PENDING Reason=Priority ExitCode=0:0", {}};
  }
  ManyJobs(jobs);
  last_stack_port_ = 9095;
  auto s = NewServer();
  auto spin = [&](const std::string& name) {
    return Call(*s, "POST", "/api/stacks", nlohmann::json{{"name", name}, {"num_nodes", 1}}.dump());
  };
  EXPECT_EQ(spin("a").second["state"]["proxy_port"], 9094);
  EXPECT_EQ(spin("default").second["state"]["proxy_port"], 9093);
  EXPECT_EQ(spin("b").second["state"]["proxy_port"], 9095);
  const size_t submitted = runner_->Count("sbatch");
  auto [full, fullBody] = spin("c");
  EXPECT_EQ(full, 503) << fullBody;
  EXPECT_EQ(fullBody["message"],
            "No room for another stack: every login proxy port for stacks (9094-9095) is taken");
  EXPECT_EQ(runner_->Count("sbatch"), submitted);
  EXPECT_EQ(Credential("c"), "") << "a refused spin leaves no credential";
  // A port goes with its stack, and is the next one's.
  ASSERT_EQ(Call(*s, "DELETE", "/api/stacks/a").first, 200);
  EXPECT_EQ(spin("c").second["state"]["proxy_port"], 9094);
  // A restart keeps every stack's port, whatever the range says now.
  last_stack_port_ = 9200;
  s = NewServer();
  s->Restore();
  std::map<std::string, int64_t> ports;
  const auto listed = Call(*s, "GET", "/api/stacks").second;
  for (const auto& st : listed["stacks"]) {
    ports[st["name"]] = st["proxy_port"];
  }
  EXPECT_EQ(ports, (std::map<std::string, int64_t>{{"b", 9095}, {"c", 9094}, {"default", 9093}}));
  EXPECT_EQ(spin("d").second["state"]["proxy_port"], 9096);
}

// A restart resumes every live stack from the state file, keeps how the
// ended ones went, and reads the file of a single unnamed stack as the
// default one's.
TEST_F(ControlServerTest, RestartResumesEveryStack) {
  auto jobs = std::make_shared<std::map<std::string, StandInJob>>();
  for (const char* id : {"7", "8", "9", "10"}) {
    (*jobs)[id] = {"JobState=RUNNING Reason=None ExitCode=0:0", {"10.0.0.5"}};
  }
  ManyJobs(jobs);
  {
    auto s = NewServer();
    SpinWithServer(*s);  // default: job 7
    for (const char* name : {"exp1", "exp2", "exp3"}) {
      ASSERT_EQ(
          Call(*s, "POST", "/api/stacks", nlohmann::json{{"name", name}, {"num_nodes", 2}}.dump())
              .first,
          200);
    }
    ASSERT_EQ(Call(*s, "DELETE", "/api/stacks/exp3").first, 200);
  }
  // exp2's job ended while the server was stopped.
  (*jobs)["9"].state = "JobState=TIMEOUT Reason=TimeLimit ExitCode=0:15";
  const std::string exp1 = Credential("exp1");
  auto s = NewServer();
  s->Restore();
  auto all = Call(*s, "GET", "/api/stacks").second;
  std::map<std::string, std::string> live, ended;
  for (const auto& st : all["stacks"]) live[st["name"]] = st["job_id"];
  for (const auto& l : all["ended"]) ended[l["name"]] = l["state"];
  EXPECT_EQ(live, (std::map<std::string, std::string>{{"default", "7"}, {"exp1", "8"}}));
  EXPECT_EQ(ended,
            (std::map<std::string, std::string>{{"exp2", "TIMEOUT"}, {"exp3", "CANCELLED"}}));
  EXPECT_EQ(routes_->routes, (std::map<int64_t, std::string>{{9093, "10.0.0.5"}}));
  EXPECT_EQ(Call(*s, "POST", "/api/stacks", R"({"name":"exp1","num_nodes":1})").first, 409);
  // The resumed stack's credential still admits its nodes; the ended one's
  // is gone.
  EXPECT_EQ(Call(*s, "POST", "/api/flower/client", R"({"ip":"10.0.0.5"})", "10.0.0.5", exp1).first,
            200);
  EXPECT_EQ(Credential("exp2"), "");
  EXPECT_EQ(Call(*s, "DELETE", "/api/stacks/exp1").first, 200);
  EXPECT_EQ(runner_->Calls().back(), "scancel 8");

  // The file of a server from before stacks had names.
  s.reset();
  testutil::WriteTestFile(StateFile(),
                          R"({"version":1,"stack":{"job_id":"10","status":"pending","num_nodes":1,)"
                          R"("start_time":"2025-11-15T11:31:40Z","expected_nodes":2},)"
                          R"("last_stack":null})",
                          0600);
  s = NewServer();
  s->Restore();
  auto [status, body] = Call(*s, "GET", "/api/spin");
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body["job_id"], "10");
  EXPECT_EQ(body["state"]["name"], "default");
  auto file = nlohmann::json::parse(testutil::ReadTestFile(StateFile()));
  EXPECT_EQ(file["version"], 2);
  EXPECT_EQ(file["stacks"][0]["name"], "default");
}

TEST_F(ControlServerTest, UnreadableStateFileIsMovedAside) {
  const std::vector<std::string> bad = {
      "{not json",
      R"({"version":99,"stack":null})",
      R"({"version":1,"stack":{"job_id":"","status":"running"}})",
      R"({"version":1,"stack":{"job_id":"3","start_time":"yesterday"}})",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    TempDir dir;
    ScopedEnv home("HOME", dir.path());
    const std::string file = dir.path() + "/.corvane/data/stack.json";
    testutil::WriteTestFile(file, text, 0600);
    auto s = NewServer();
    s->Restore();
    EXPECT_EQ(Call(*s, "GET", "/api/spin").first, 404);
    // The bytes are kept beside it for a look later; a fresh file replaces them.
    bool kept = false;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/.corvane/data")) {
      if (e.path().filename().string().rfind("stack.json.corrupt-", 0) == 0) {
        kept = testutil::ReadTestFile(e.path()) == text;
      }
    }
    EXPECT_TRUE(kept);
    auto fresh = nlohmann::json::parse(testutil::ReadTestFile(file), nullptr, false);
    EXPECT_EQ(fresh["version"], 2);
    EXPECT_EQ(fresh["stacks"], nlohmann::json::array());
  }
}

// A new server node gets the route even when an older stack used another
// node for the same port; a cancelled stack leaves no route behind.
TEST_F(ControlServerTest, RoutesFollowTheStack) {
  auto s = NewServer();
  SpinWithServer(*s);
  EXPECT_EQ(routes_->routes.at(9093), "10.0.0.5");
  ASSERT_EQ(Call(*s, "DELETE", "/api/spin").first, 200);
  EXPECT_TRUE(routes_->routes.empty());

  ASSERT_EQ(Call(*s, "POST", "/api/spin", R"({"num_nodes": 1})").first, 200);
  MakeStackCA();  // the ended stack's went with its files
  ASSERT_EQ(RegisterServer(*s, "10.0.0.6", 9093).first, 200);
  EXPECT_EQ(routes_->routes.at(9093), "10.0.0.6");

  // A server that comes back on another port (a restarted agent) keeps its
  // stack's port on the login side, now forwarding to the new one.
  ASSERT_EQ(RegisterServer(*s, "10.0.0.6", 9100).first, 200);
  EXPECT_EQ(routes_->routes, (std::map<int64_t, std::string>{{9093, "10.0.0.6"}}));
  EXPECT_EQ(routes_->node_ports.at(9093), 9100);
}

// SLURM puts the job back in the queue (the job script on the signal of its
// end, or a preemption): the stack waits as "requeued" without the earlier
// run's nodes and route, comes back as the same job when the next run's
// agents register, and is cancelled once requeued more than it allows.
TEST_F(ControlServerTest, ARequeuedJobComesBackAsTheSameStackAsOftenAsAllowed) {
  auto s = NewServer();
  ASSERT_EQ(Call(*s, "POST", "/api/spin", R"({"num_nodes": 1, "requeue": 1})").first, 200);
  auto runs = [&](const std::string& server, const std::string& client) {
    JobOnNodes("JobState=RUNNING Reason=None ExitCode=0:0 Restarts=" +
                   std::to_string(s->stack().GetState()->Requeues),
               {server, client});
    MakeStackCA();
    ASSERT_EQ(RegisterServer(*s, server, 9093).first, 200);
    ASSERT_EQ(Call(*s, "POST", "/api/flower/client", fmt::format(R"({{"ip":"{}"}})", client),
                   client, Credential())
                  .first,
              200);
    s->CheckJob();
    ASSERT_EQ(s->stack().GetState()->Status, "running");
    EXPECT_EQ(routes_->routes, (std::map<int64_t, std::string>{{9093, server}}));
  };
  runs("10.0.0.5", "10.0.0.6");

  JobOnNodes("JobState=PENDING Reason=BeginTime ExitCode=0:0 Restarts=1", {});
  s->CheckJob();
  auto state = s->stack().GetState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->JobID, "7");
  EXPECT_EQ(state->Status, "requeued");
  EXPECT_EQ(state->Requeues, 1);
  EXPECT_EQ(state->SlurmReason, "BeginTime");
  EXPECT_FALSE(state->ServerNode);
  EXPECT_TRUE(state->ClientNodes.empty());
  EXPECT_EQ(state->CompletedNodes, 0);
  EXPECT_TRUE(routes_->routes.empty()) << "the route led to a node the job left";
  EXPECT_NE(testutil::ReadTestFile(StateFile()).find(R"("requeues":1)"), std::string::npos);
  // Asked again, nothing more happens.
  s->CheckJob();
  EXPECT_EQ(s->stack().GetState()->Status, "requeued");

  // The next run, on other nodes, is the same stack again; the earlier
  // run's nodes can no longer register as its nodes.
  JobOnNodes("JobState=RUNNING Reason=None ExitCode=0:0 Restarts=1", {"10.0.0.7", "10.0.0.8"});
  s->CheckJob();
  MakeStackCA();
  EXPECT_EQ(RegisterServer(*s, "10.0.0.5", 9093).first, 403);
  runs("10.0.0.7", "10.0.0.8");
  EXPECT_EQ(s->stack().GetState()->Requeues, 1);
  EXPECT_EQ(runner_->Count("scancel"), 0);

  // One requeue more than allowed: cancelled, and the last stack says why.
  JobOnNodes("JobState=PENDING Reason=BeginTime ExitCode=0:0 Restarts=2", {});
  s->CheckJob();
  EXPECT_FALSE(s->stack().GetState());
  EXPECT_EQ(runner_->Count("scancel"), 1);
  auto last = s->stack().GetLastStack();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->State, "CANCELLED");
  EXPECT_EQ(last->Reason, "requeued 2 times, more than the 1 allowed");
  EXPECT_TRUE(routes_->routes.empty());
}

// The route a server node had set while its SuperLink booted goes with its
// stack, however the stack ends, even when the node never registered: left,
// it would forward the owner's calls to a node the job left.
TEST_F(ControlServerTest, ARouteSetAheadGoesWithItsStack) {
  struct Case {
    const char* name;
    std::function<void(ControlServer&)> end;
  };
  const std::vector<Case> cases = {
      {"cancelled", [](ControlServer& s) { ASSERT_EQ(Call(s, "DELETE", "/api/spin").first, 200); }},
      {"ended in SLURM",
       [this](ControlServer& s) {
         JobOnNodes("JobState=FAILED Reason=NonZeroExitCode ExitCode=1:0", {});
         s.CheckJob();
       }},
      {"requeued",
       [this](ControlServer& s) {
         JobOnNodes("JobState=PENDING Reason=BeginTime ExitCode=0:0 Restarts=1", {});
         s.CheckJob();
         ASSERT_EQ(s.stack().GetState()->Status, "requeued");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routes_->routes.clear();
    JobOnNodes("JobState=RUNNING Reason=None ExitCode=0:0", {"10.0.0.5", "10.0.0.6"});
    auto s = NewServer();
    ASSERT_EQ(Call(*s, "POST", "/api/spin", R"({"num_nodes": 1, "requeue": 1})").first, 200);
    MakeStackCA();
    auto [status, reply] = Call(*s, "POST", "/api/flower/route",
                                R"({"ip":"10.0.0.5","server_app_io_api_port":9100,)"
                                R"("fleet_api_port":9100,"control_api_port":9100})",
                                "10.0.0.5", Credential());
    ASSERT_EQ(status, 200) << reply;
    EXPECT_EQ(reply, nlohmann::json::parse(R"({"status":"routed"})"));
    EXPECT_EQ(routes_->routes, (std::map<int64_t, std::string>{{9093, "10.0.0.5"}}));
    EXPECT_EQ(s->stack().GetState()->CompletedNodes, 0) << "a route is no registration";
    c.end(*s);
    EXPECT_TRUE(routes_->routes.empty());
    if (s->stack().GetState()) {
      ASSERT_EQ(Call(*s, "DELETE", "/api/spin").first, 200);
    }
  }
}

// A route whose removal failed when its stack ended is tried again at the
// job watch's next look and before the next server node's route is set,
// until it goes; one that a new node re-points is no longer stale and must
// not be removed. /metrics and the log say while one is left.
TEST_F(ControlServerTest, ARouteLeftByAnEndedStackIsRemovedLater) {
  enum Next { kTicks, kRegisterOtherPort, kRegisterSamePort };
  struct Case {
    const char* name;
    int failures;  // removals that fail, the one at the stack's end included
    Next next;
    std::map<int64_t, std::string> routes;  // after `next`
    int removals;                           // attempts of port 9093's removal in all
  };
  const std::vector<Case> cases = {
      {"gone at the next tick", 1, kTicks, {}, 2},
      {"gone after failing at a tick too", 2, kTicks, {}, 3},
      {"gone before the next node's route", 1, kRegisterOtherPort, {{9093, "10.0.0.6"}}, 2},
      // Re-pointed at the new node: a retry would cut off the new stack.
      {"re-pointed by the next node", 99, kRegisterSamePort, {{9093, "10.0.0.6"}}, 2},
  };
  auto staleGauge = [](ControlServer& s) {
    http::Request req;
    req.method = "GET";
    http::Response res;
    s.HandleMetrics(req, res);
    for (const auto& line : testutil::SplitLines(res.body)) {
      if (line.rfind("corvane_proxy_stale_routes ", 0) == 0) return line.substr(27);
    }
    return std::string("missing");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routes_->routes.clear();
    routes_->log.clear();
    auto s = NewServer();
    SpinWithServer(*s);
    EXPECT_EQ(staleGauge(*s), "0");

    testutil::CapturedOutput out;
    routes_->remove_failures = c.failures;
    ASSERT_EQ(Call(*s, "DELETE", "/api/spin").first, 200);
    EXPECT_EQ(routes_->routes.count(9093), 1u) << "the proxy did not take the removal";
    EXPECT_EQ(staleGauge(*s), "1");

    if (c.next == kTicks) {
      for (int i = 0; i < 3; ++i) s->CheckJob();
    } else {
      ASSERT_EQ(Call(*s, "POST", "/api/spin", R"({"num_nodes": 1})").first, 200);
      MakeStackCA();
      ASSERT_EQ(RegisterServer(*s, "10.0.0.6", c.next == kRegisterSamePort ? 9093 : 9100).first,
                200);
      for (int i = 0; i < 3; ++i) s->CheckJob();  // the new stack's route stays
    }
    EXPECT_EQ(routes_->routes, c.routes);
    EXPECT_EQ(staleGauge(*s), "0");
    EXPECT_EQ(std::count_if(routes_->log.begin(), routes_->log.end(),
                            [](const std::string& l) { return l.rfind("remove 9093", 0) == 0; }),
              c.removals)
        << fmt::format("{}", fmt::join(routes_->log, "; "));

    // Said when it stays and when it goes, not at every failed retry.
    const std::string log = out.Stdout() + out.Stderr();
    auto count = [&log](const std::string& what) {
      size_t n = 0;
      for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count("Failed to remove the proxy route of port 9093"), 1u) << log;
    EXPECT_EQ(count("stale proxy route of port 9093"), 1u) << log;
    routes_->remove_failures = 0;
  }
}

// A registration counts only from the stack's own job: its credential, sent
// from the address it registers, which SLURM gave the job; and a server node
// gets a route only over TLS to the stack's CA.
// The job watch learns a running job's nodes, so the registrations on the
// stack's critical path wait for no SLURM tool.
TEST_F(ControlServerTest, TheJobWatchLearnsTheNodesBeforeTheyRegister) {
  auto s = NewServer();
  ASSERT_EQ(Call(*s, "POST", "/api/spin", R"({"num_nodes": 1})").first, 200);
  s->CheckJob();
  MakeStackCA();
  const size_t asked = runner_->Count("scontrol");
  ASSERT_EQ(RegisterServer(*s, "10.0.0.5", 9093).first, 200);
  ASSERT_EQ(Call(*s, "POST", "/api/flower/client", R"({"ip":"10.0.0.6"})", "10.0.0.6", Credential())
                .first,
            200);
  EXPECT_EQ(runner_->Count("scontrol"), asked);
  EXPECT_EQ(s->stack().GetState()->Status, "running");
  s->CheckJob();  // the same nodes: not asked again
  EXPECT_EQ(runner_->Count("scontrol"), asked + 1) << "only the job's own state";
}

TEST_F(ControlServerTest, RegistrationsAreBoundToTheJob) {
  enum Cred { kValid, kNone, kWrong };
  struct Case {
    const char* name;
    const char* role;
    std::string ip, port;  // port: the JSON text of all three ports
    std::string peer;
    Cred cred;
    bool ca, plainRoutes, routeFails;
    int status;
    std::string route;  // the route set, "" for none
  };
  const std::vector<Case> cases = {
      {"server from its node", "server", "10.0.0.5", "9093", "10.0.0.5", kValid, true, false, false,
       200, "set 9093 10.0.0.5 tls"},
      {"client from its node", "client", "10.0.0.6", "", "10.0.0.6", kValid, true, false, false,
       200, ""},
      {"stolen API token, no job credential", "server", "10.0.0.5", "9093", "10.0.0.5", kNone, true,
       false, false, 403, ""},
      {"client without the job credential", "client", "10.0.0.6", "", "10.0.0.6", kNone, true,
       false, false, 403, ""},
      {"wrong credential", "server", "10.0.0.5", "9093", "10.0.0.5", kWrong, true, false, false,
       403, ""},
      {"ip outside the job", "server", "10.0.0.99", "9093", "10.0.0.99", kValid, true, false, false,
       403, ""},
      {"client outside the job", "client", "10.0.0.99", "", "10.0.0.99", kValid, true, false, false,
       403, ""},
      {"sent from another job node", "server", "10.0.0.5", "9093", "10.0.0.6", kValid, true, false,
       false, 403, ""},
      {"sent from the login node", "client", "10.0.0.6", "", "10.0.0.1", kValid, true, false, false,
       403, ""},
      {"over the unix socket", "server", "10.0.0.5", "9093", "", kValid, true, false, false, 403,
       ""},
      {"no CA yet", "server", "10.0.0.5", "9093", "10.0.0.5", kValid, false, false, false, 409, ""},
      {"no CA, test-only plain routes", "server", "10.0.0.5", "9093", "10.0.0.5", kValid, false,
       true, false, 200, "set 9093 10.0.0.5 plain"},
      {"route cannot be set", "server", "10.0.0.5", "9093", "10.0.0.5", kValid, true, false, true,
       502, ""},
      {"port 0", "server", "10.0.0.5", "0", "10.0.0.5", kValid, true, false, false, 400, ""},
      // The node's port is forwarded to; the login side keeps the stack's.
      {"port 65535", "server", "10.0.0.5", "65535", "10.0.0.5", kValid, true, false, false, 200,
       "set 9093 10.0.0.5 tls"},
      {"port 70000", "server", "10.0.0.5", "70000", "10.0.0.5", kValid, true, false, false, 400,
       ""},
      {"port as a string", "server", "10.0.0.5", R"("9094")", "10.0.0.5", kValid, true, false,
       false, 400, ""},
      {"port as a fraction", "server", "10.0.0.5", "9094.5", "10.0.0.5", kValid, true, false, false,
       400, ""},
      {"negative port", "server", "10.0.0.5", "-9093", "10.0.0.5", kValid, true, false, false, 400,
       ""},
      // The route set ahead, while the SuperLink boots, is checked as the
      // registration is and counts no node.
      {"route ahead from the server node", "route", "10.0.0.5", "9093", "10.0.0.5", kValid, true,
       false, false, 200, "set 9093 10.0.0.5 tls"},
      {"route ahead without the job credential", "route", "10.0.0.5", "9093", "10.0.0.5", kNone,
       true, false, false, 403, ""},
      {"route ahead to a node outside the job", "route", "10.0.0.99", "9093", "10.0.0.99", kValid,
       true, false, false, 403, ""},
      {"route ahead sent from another job node", "route", "10.0.0.5", "9093", "10.0.0.6", kValid,
       true, false, false, 403, ""},
      {"route ahead before the CA", "route", "10.0.0.5", "9093", "10.0.0.5", kValid, false, false,
       false, 409, ""},
      {"route ahead that cannot be set", "route", "10.0.0.5", "9093", "10.0.0.5", kValid, true,
       false, true, 502, ""},
      {"route ahead to port 0", "route", "10.0.0.5", "0", "10.0.0.5", kValid, true, false, false,
       400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedEnv home("HOME", dir.path());
    JobOnNodes("JobState=RUNNING Reason=None ExitCode=0:0", {"10.0.0.5", "10.0.0.6"});
    routes_->log.clear();
    routes_->fail = c.routeFails;
    auto s = NewServer(c.plainRoutes);
    ASSERT_EQ(Call(*s, "POST", "/api/spin", R"({"num_nodes": 1})").first, 200);
    if (c.ca) {
      testutil::WriteTestFile(flower::StackTLSFiles(dir.path() + "/.corvane/tmp/flwr/7/tls").caFile,
                              "CA\n", 0600);
    }
    const std::string valid = testutil::JobCredential(dir.path());
    ASSERT_EQ(valid.size(), 64u) << "256 random bits as hex";
    std::string cred = c.cred == kValid ? valid : c.cred == kWrong ? std::string(64, 'a') : "";
    const bool counted = std::string(c.role) != "route";
    std::string body =
        std::string(c.role) != "client"
            ? fmt::format(R"({{"ip":"{}","server_app_io_api_port":{},"fleet_api_port":{},)"
                          R"("control_api_port":{}}})",
                          c.ip, c.port, c.port, c.port)
            : fmt::format(R"({{"ip":"{}"}})", c.ip);
    auto [status, reply] =
        Call(*s, "POST", std::string("/api/flower/") + c.role, body, c.peer, cred);
    EXPECT_EQ(status, c.status) << reply;
    auto state = Call(*s, "GET", "/api/spin").second["state"];
    EXPECT_EQ(state["completed_nodes"], c.status == 200 && counted ? 1 : 0) << state;
    EXPECT_EQ(routes_->log,
              c.route.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.route});
  }
  routes_->fail = false;
}

// The credential lives while its stack does: a new stack's is another, and
// the file goes when the stack ends.
TEST_F(ControlServerTest, CredentialGoesWithItsStack) {
  auto s = NewServer();
  ASSERT_EQ(Call(*s, "POST", "/api/spin", R"({"num_nodes": 1})").first, 200);
  MakeStackCA();
  const std::string first = Credential();
  auto state = nlohmann::json::parse(testutil::ReadTestFile(StateFile()));
  const std::string file = state["stacks"][0]["job_credential_file"];
  EXPECT_EQ(testutil::FileMode(file), 0600);
  EXPECT_EQ(testutil::FileMode(file.substr(0, file.rfind('/'))), 0700);
  // The script names the file; the secret is in neither the script nor argv.
  for (const auto& e : std::filesystem::directory_iterator(home_.path() + "/.corvane/tmp")) {
    if (e.path().extension() != ".sh") continue;
    const std::string script = testutil::ReadTestFile(e.path());
    EXPECT_NE(script.find("export CORVANE_JOB_CREDENTIAL_FILE=" + file + "\n"), std::string::npos);
    EXPECT_EQ(script.find(first), std::string::npos);
  }
  for (const auto& call : runner_->Calls()) EXPECT_EQ(call.find(first), std::string::npos);

  ASSERT_EQ(Call(*s, "DELETE", "/api/spin").first, 200);
  EXPECT_EQ(testutil::FileMode(file), -1) << "the ended stack's credential must go";
  ASSERT_EQ(Call(*s, "POST", "/api/spin", R"({"num_nodes": 1})").first, 200);
  EXPECT_NE(Credential(), first);
  auto old = Call(*s, "POST", "/api/flower/client", R"({"ip":"10.0.0.6"})", "10.0.0.6", first);
  EXPECT_EQ(old.first, 403);

  // So does a job that SLURM says is over, and a restart keeps the live one.
  const std::string second = Credential();
  s = NewServer();
  s->Restore();
  EXPECT_EQ(
      Call(*s, "POST", "/api/flower/client", R"({"ip":"10.0.0.6"})", "10.0.0.6", second).first,
      200);
  runner_->Set("scontrol", "JobId=7 JobState=TIMEOUT Reason=TimeLimit ExitCode=0:15");
  s->CheckJob();
  EXPECT_EQ(Credential(), "");
}

// The real routes over a Caddy that hangs on every reload: a registration
// holds the change lock only until the reload's limit, reads never wait for
// it, and the route Caddy never took is not left in the Caddyfile.
TEST_F(ControlServerTest, AHungCaddyReloadHoldsChangesOnlyUntilItsLimit) {
  const std::string corvane = home_.path() + "/.corvane";
  testutil::WriteExecutable(corvane + "/bin/caddy", "#!/bin/sh\nexec sleep 29.4\n");
  const std::string caddyfile = corvane + "/config/Caddyfile";
  testutil::WriteTestFile(caddyfile, "{\n\tauto_https off\n}\n", 0600);
  ScopedEnv limit("CORVANE_CADDY_RELOAD_TIMEOUT_MS", "2000");
  ControlServerConfig config;
  config.host = "127.0.0.1";
  config.port = "8080";
  ControlServer s(logger_, config, runner_, NewCaddyRoutes(logger_, 9093));
  ASSERT_EQ(Call(s, "POST", "/api/spin", R"({"num_nodes": 1})").first, 200);
  MakeStackCA();

  using Clock = std::chrono::steady_clock;
  testing::internal::CaptureStdout();
  const auto start = Clock::now();
  std::pair<int, nlohmann::json> registered;
  std::thread registration([&] { registered = RegisterServer(s, "10.0.0.5", 9093); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // into the reload

  auto before = Clock::now();
  auto state = Call(s, "GET", "/api/spin");
  EXPECT_EQ(state.first, 200);
  EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(500)) << "a read waited";
  EXPECT_EQ(state.second["state"]["completed_nodes"], 0) << state.second;

  // A change waits for the lock, and gets it once the reload is given up on.
  EXPECT_EQ(Call(s, "POST", "/api/spin", R"({"num_nodes": 1})").first, 409);
  registration.join();
  const auto took = Clock::now() - start;
  testing::internal::GetCapturedStdout();
  EXPECT_GE(took, std::chrono::milliseconds(2000));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(registered.first, 502) << registered.second;
  EXPECT_EQ(testutil::ReadTestFile(caddyfile), "{\n\tauto_https off\n}\n");
  EXPECT_EQ(WEXITSTATUS(::system("pgrep -fx 'sleep 29.4' >/dev/null")), 1) << "Caddy left running";
}

TEST(CurrentUser, FallsBackToThePasswordDatabase) {
  ScopedEnv user("USER", std::nullopt);
  EXPECT_FALSE(CurrentUserName().empty());
  ScopedEnv named("USER", "someone");
  EXPECT_EQ(CurrentUserName(), "someone");
}

}  // namespace
}  // namespace corvane::server
