// The control server in-process: its job watch, its state file and its
// proxy routes, with stand-in SLURM answers (the real cluster runs in
// tests/integration).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "server/control_server.h"
#include "testutil.h"

namespace corvane::server {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

// Answers each tool from a table that a test may change; records every call.
class FakeRunner : public CommandRunner {
 public:
  using Answer = std::function<CommandResult(const std::vector<std::string>&)>;

  CommandResult Run(const std::string& tool, const std::vector<std::string>& args) const override {
    std::lock_guard lock(mu_);
    calls_.push_back(tool + (args.empty() ? "" : " " + fmt::format("{}", fmt::join(args, " "))));
    auto it = answers_.find(tool);
    if (it == answers_.end()) return CommandResult{tool, "", Error("exit status 1")};
    return it->second(args);
  }

  void Set(const std::string& tool, std::string output, bool fail = false) {
    std::lock_guard lock(mu_);
    answers_[tool] = [tool, output, fail](const std::vector<std::string>&) {
      CommandResult r{tool, output, std::nullopt};
      if (fail) r.Error = Error("exit status 1");
      return r;
    };
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;
  std::map<std::string, Answer> answers_;
};

class FakeRoutes : public RouteControl {
 public:
  Status SetControlRoute(int64_t port, const std::string& target, const std::string&) override {
    routes[port] = target;
    log.push_back(fmt::format("set {} {}", port, target));
    return Status::Ok();
  }
  Status RemoveControlRoute(int64_t port) override {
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
  std::vector<std::string> log;
};

class ControlServerTest : public ::testing::Test {
 protected:
  ControlServerTest() : home_env_("HOME", home_.path()), logger_(NewLogger(false)) {
    runner_->Set("sbatch", "Submitted batch job 7\n");
    runner_->Set("scancel", "");
  }

  std::unique_ptr<ControlServer> NewServer() {
    ControlServerConfig config;
    config.host = "127.0.0.1";
    config.port = "8080";
    return std::make_unique<ControlServer>(logger_, config, runner_, routes_);
  }

  static std::pair<int, nlohmann::json> Call(ControlServer& s, const std::string& method,
                                             const std::string& path,
                                             const std::string& body = "") {
    http::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    http::Response res;
    if (path == "/api/spin") s.HandleSpin(req, res);
    if (path == "/api/flower/server") s.HandleFlowerServer(req, res);
    if (path == "/api/flower/client") s.HandleFlowerClient(req, res);
    return {res.status, nlohmann::json::parse(res.body, nullptr, false)};
  }

  // A submitted stack whose server node registered at 10.0.0.5:9093.
  void SpinWithServer(ControlServer& s) {
    ASSERT_EQ(Call(s, "POST", "/api/spin", R"({"num_nodes": 1})").first, 200);
    ASSERT_EQ(Call(s, "POST", "/api/flower/server",
                   R"({"ip":"10.0.0.5","server_app_io_api_port":9093,"fleet_api_port":9093,)"
                   R"("control_api_port":9093})")
                  .first,
              200);
  }

  std::string StateFile() const { return home_.path() + "/.corvane/data/stack.json"; }

  TempDir home_;
  ScopedEnv home_env_;
  Logger logger_;
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  std::shared_ptr<FakeRoutes> routes_ = std::make_shared<FakeRoutes>();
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
      {"forgotten", "slurm_load_jobs error: Invalid job id specified\n", true, true, "UNKNOWN",
       "no longer known to SLURM", ""},
      {"controller down", "slurm_load_jobs error: Unable to contact slurm controller\n", true,
       false, "", "", ""},
      {"garbage", "something else entirely", false, false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NewServer();
    SpinWithServer(*s);
    runner_->Set("scontrol", c.scontrol, c.fails);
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
    EXPECT_EQ(fresh["version"], 1);
    EXPECT_TRUE(fresh["stack"].is_null());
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
  ASSERT_EQ(Call(*s, "POST", "/api/flower/server",
                 R"({"ip":"10.0.0.6","server_app_io_api_port":9093,"fleet_api_port":9093,)"
                 R"("control_api_port":9093})")
                .first,
            200);
  EXPECT_EQ(routes_->routes.at(9093), "10.0.0.6");

  // A server that comes back on another port (a restarted agent) moves its
  // route; the old port must not keep forwarding.
  ASSERT_EQ(Call(*s, "POST", "/api/flower/server",
                 R"({"ip":"10.0.0.6","server_app_io_api_port":9100,"fleet_api_port":9100,)"
                 R"("control_api_port":9100})")
                .first,
            200);
  EXPECT_EQ(routes_->routes, (std::map<int64_t, std::string>{{9100, "10.0.0.6"}}));
}

TEST(CurrentUser, FallsBackToThePasswordDatabase) {
  ScopedEnv user("USER", std::nullopt);
  EXPECT_FALSE(CurrentUserName().empty());
  ScopedEnv named("USER", "someone");
  EXPECT_EQ(CurrentUserName(), "someone");
}

}  // namespace
}  // namespace corvane::server
