// The in-memory stack record: transitions, counting, waiting for the server
// node, copies and concurrent use.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/stack.h"
#include "testutil.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testutil::CapturedOutput;

const std::string kInfo = "\xE2\x84\xB9 ";
const std::string kSuccess = "\xE2\x9C\x93 ";

std::shared_ptr<const api::FlowerServerNode> Server(const std::string& status,
                                                    const std::string& ip = "10.0.0.1") {
  auto n = std::make_shared<api::FlowerServerNode>();
  n->NodeID = "server-" + ip;
  n->IP = ip;
  n->FleetAPIPort = 9092;
  n->Status = status;
  n->StartedAt = Timestamp::Now();
  return n;
}

std::shared_ptr<const api::FlowerClientNode> Client(const std::string& id,
                                                    const std::string& status) {
  auto n = std::make_shared<api::FlowerClientNode>();
  n->NodeID = id;
  n->IP = "10.0.1." + std::to_string(id.size());
  n->Status = status;
  n->StartedAt = Timestamp::Now();
  return n;
}

class StackManager : public ::testing::Test {
 protected:
  Logger logger_ = NewLogger(false);
  server::FlowerStackManager m_{logger_};

  api::FlowerStackState State() {
    auto s = m_.GetState();
    EXPECT_TRUE(s.has_value());
    return s.value_or(api::FlowerStackState{});
  }
};

TEST_F(StackManager, FreshStackJson) {
  testutil::ScopedEnv tz("TZ", "UTC");
  m_.InitializeStack("4242", 2);
  json::Value v = State().ToJSON();
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"job_id", "status", "num_nodes", "client_nodes",
                                            "start_time", "completion_time", "expected_nodes",
                                            "completed_nodes", "name"}));
  EXPECT_EQ(v["job_id"], "4242");
  EXPECT_EQ(v["status"], "pending");
  EXPECT_EQ(v["num_nodes"], 2);
  EXPECT_EQ(v["expected_nodes"], 3);
  EXPECT_EQ(v["completed_nodes"], 0);
  EXPECT_EQ(json::Encode(v["client_nodes"]), "{}\n");
  EXPECT_EQ(v["completion_time"], "0001-01-01T00:00:00Z");
  EXPECT_NE(v["start_time"], "0001-01-01T00:00:00Z");
}

TEST_F(StackManager, NodeJsonKeysInFieldOrderAndClientsSorted) {
  testutil::ScopedEnv tz("TZ", "UTC");
  m_.InitializeStack("1", 2);
  auto server = std::make_shared<api::FlowerServerNode>();
  server->NodeID = "server-h";
  server->Hostname = "h";
  server->IP = "10.0.0.9";
  server->ServerAppIOAPIPort = 9091;
  server->FleetAPIPort = 9092;
  server->ControlAPIPort = 9093;
  server->Status = "ready";
  server->StartedAt = Timestamp::FromTimePoint(std::chrono::system_clock::time_point(
      std::chrono::seconds(1763206300) + std::chrono::milliseconds(250)));
  ASSERT_TRUE(m_.RegisterServerNode(server).ok());
  ASSERT_TRUE(m_.RegisterClientNode(Client("client-b", "starting")).ok());
  ASSERT_TRUE(m_.RegisterClientNode(Client("client-a", "starting")).ok());

  json::Value v = State().ToJSON();
  EXPECT_EQ(json::Encode(v["server_node"]),
            "{\"node_id\":\"server-h\",\"hostname\":\"h\",\"ip\":\"10.0.0.9\","
            "\"server_app_io_api_port\":9091,"
            "\"fleet_api_port\":9092,\"control_api_port\":9093,"
            "\"status\":\"ready\","
            "\"started_at\":\"2025-11-15T11:31:40.25Z\"}\n");
  std::vector<std::string> ids;
  for (auto it = v["client_nodes"].begin(); it != v["client_nodes"].end(); ++it) {
    ids.push_back(it.key());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"client-a", "client-b"}));
  std::vector<std::string> client_keys;
  for (auto it = v["client_nodes"]["client-a"].begin(); it != v["client_nodes"]["client-a"].end();
       ++it) {
    client_keys.push_back(it.key());
  }
  EXPECT_EQ(client_keys,
            (std::vector<std::string>{"node_id", "hostname", "ip", "status", "started_at"}));

  // The agents read the server record back from this form.
  auto back = api::FlowerServerNode::FromJSON(v["server_node"]);
  ASSERT_TRUE(back.ok()) << back.message();
  // Every field comes back, the start time too (a restarted server keeps it).
  EXPECT_EQ(json::Encode(back->ToJSON()), json::Encode(v["server_node"]));
}

TEST_F(StackManager, ServerThenClientsCompleteTheStack) {
  m_.InitializeStack("7", 2);
  CapturedOutput cap;
  ASSERT_TRUE(m_.RegisterServerNode(Server("ready")).ok());
  auto s1 = State();
  ASSERT_TRUE(m_.RegisterClientNode(Client("client-a", "ready")).ok());
  auto s2 = State();
  ASSERT_TRUE(m_.RegisterClientNode(Client("client-b", "ready")).ok());
  auto s3 = State();
  std::string out = cap.Stdout();

  EXPECT_EQ(s1.Status, "starting");
  EXPECT_EQ(s1.CompletedNodes, 1);
  EXPECT_EQ(s2.Status, "starting");
  EXPECT_EQ(s2.CompletedNodes, 2);
  EXPECT_TRUE(s2.CompletionTime.IsZero());
  EXPECT_EQ(s3.Status, "running");
  EXPECT_EQ(s3.CompletedNodes, 3);
  EXPECT_FALSE(s3.CompletionTime.IsZero());
  // The registrations themselves are the endpoint's lines; the manager
  // speaks once per change of the stack's status.
  EXPECT_EQ(out, kInfo + "Flower stack job 7: the server node is up, waiting for the clients\n" +
                     kSuccess + "Flower stack fully deployed! All 3 nodes are ready\n");
  EXPECT_EQ(State().Status, "running");
}

// A log collector gets one JSON object per change, with the fields it acts
// on, in the order the stack went through them.
TEST_F(StackManager, EveryChangeIsOneJSONEvent) {
  Logger::SetFormat(Logger::Format::kJSON);
  CapturedOutput cap;
  m_.InitializeStack("7", 1);
  auto pending = [](std::string reason) {
    slurm::JobStatus job;
    job.kind = slurm::JobStatus::Kind::kActive;
    job.State = "PENDING";
    job.Reason = std::move(reason);
    return job;
  };
  m_.SetSlurmStatus("7", pending("Priority"));
  m_.SetSlurmStatus("7", pending("Priority"));  // no change, no event
  m_.SetSlurmStatus("7", pending("Resources\x1b[2J"));
  ASSERT_TRUE(m_.RegisterServerNode(Server("ready")).ok());
  ASSERT_TRUE(m_.RegisterClientNode(Client("client-a", "ready")).ok());
  m_.EndStack("7", api::LastStack{"7", "TIMEOUT", "TimeLimit", "0:15", Timestamp::Now()},
              "Flower stack job 7 ended: TIMEOUT");
  std::string out = cap.Stdout();
  Logger::SetFormat(Logger::Format::kText);

  struct Want {
    std::string level, from, to, reason;
  };
  const std::vector<Want> want = {
      {"info", "", "pending", ""},
      {"info", "pending", "pending", "Priority"},
      {"info", "pending", "pending", "Resources\x1b[2J"},
      {"info", "pending", "starting", "Resources\x1b[2J"},
      {"info", "starting", "running", "Resources\x1b[2J"},
      {"warning", "running", "ended", "TimeLimit"},
  };
  std::vector<json::Value> lines;
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    auto v = json::DecodeFirst(out.substr(at, nl - at));
    ASSERT_TRUE(v.ok()) << out;
    lines.push_back(v.value());
  }
  ASSERT_EQ(lines.size(), want.size()) << out;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(out);
    const json::Value& v = lines[i];
    EXPECT_TRUE(Timestamp::Parse(v.value("ts", "")).has_value());
    EXPECT_EQ(v.value("level", ""), want[i].level);
    EXPECT_FALSE(v.value("msg", "").empty());
    EXPECT_EQ(v.value("job_id", ""), "7");
    EXPECT_EQ(v.value("from", ""), want[i].from);
    EXPECT_EQ(v.value("to", ""), want[i].to);
    EXPECT_EQ(v.value("reason", ""), want[i].reason);
  }
  EXPECT_EQ(lines.back().value("exit_code", ""), "0:15");
}

TEST_F(StackManager, CountingEdgeCases) {
  // Distinct ready nodes are counted: a retried registration replaces the
  // node, and only "ready" counts.
  m_.InitializeStack("1", 2);
  ASSERT_TRUE(m_.RegisterClientNode(Client("client-a", "ready")).ok());
  ASSERT_TRUE(m_.RegisterClientNode(Client("client-a", "ready")).ok());
  ASSERT_TRUE(m_.RegisterClientNode(Client("client-b", "starting")).ok());
  auto s = State();
  EXPECT_EQ(s.ClientNodes.size(), 2u);
  EXPECT_EQ(s.CompletedNodes, 1) << "a node registered twice counts once";
  EXPECT_EQ(s.Status, "pending") << "client registrations alone never mean starting";
  EXPECT_EQ(s.ClientNodes.at("client-b")->Status, "starting");

  // A server that is only starting is stored and counts nothing.
  ASSERT_TRUE(m_.RegisterServerNode(Server("starting")).ok());
  s = State();
  EXPECT_EQ(s.Status, "starting");
  EXPECT_EQ(s.CompletedNodes, 1);
  ASSERT_NE(s.ServerNode, nullptr);
  EXPECT_EQ(s.ServerNode->Status, "starting");
  EXPECT_FALSE(m_.GetServerInfo(600ms).ok()) << "a starting server must not be handed out";

  // A ready server with one of two clients ready is not a running stack,
  // however often that client registers.
  ASSERT_TRUE(m_.RegisterServerNode(Server("ready", "10.0.0.2")).ok());
  ASSERT_TRUE(m_.RegisterClientNode(Client("client-a", "ready")).ok());
  s = State();
  EXPECT_EQ(s.Status, "starting");
  EXPECT_EQ(s.CompletedNodes, 2);
  EXPECT_EQ(s.ServerNode->IP, "10.0.0.2");

  // The second client becoming ready completes it: 3 of 3.
  ASSERT_TRUE(m_.RegisterClientNode(Client("client-b", "ready")).ok());
  s = State();
  EXPECT_EQ(s.Status, "running");
  EXPECT_EQ(s.CompletedNodes, 3);
  const auto first_completion = s.CompletionTime.time_point();

  // A repeated registration of a ready node changes nothing.
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(m_.RegisterClientNode(Client("client-b", "ready")).ok());
  EXPECT_EQ(State().CompletedNodes, 3);
  EXPECT_EQ(State().CompletionTime.time_point(), first_completion);

  // After completion: a new client keeps it running and moves the completion time.
  ASSERT_TRUE(m_.RegisterClientNode(Client("client-c", "ready")).ok());
  s = State();
  EXPECT_EQ(s.Status, "running");
  EXPECT_EQ(s.CompletedNodes, 4);
  EXPECT_GT(s.CompletionTime.time_point(), first_completion);
  ASSERT_TRUE(m_.RegisterClientNode(Client("client-d", "starting")).ok());
  EXPECT_EQ(State().Status, "running");

  // A server re-registering as starting drops the stack back to starting.
  ASSERT_TRUE(m_.RegisterServerNode(Server("starting")).ok());
  EXPECT_EQ(State().Status, "starting");
  EXPECT_EQ(State().CompletedNodes, 3);
  ASSERT_TRUE(m_.RegisterServerNode(Server("ready")).ok());
  EXPECT_EQ(State().Status, "running");
}

// What the agents say of their nodes, and their silence, moves each node
// between ready, lost and exited, and a running stack between running and
// degraded; one walk through a stack's life, a step per row.
TEST_F(StackManager, NodeStatesFollowHeartbeatsAndSilence) {
  using std::chrono::seconds;
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1763206300));
  auto at = [&](int s) { return Timestamp::FromTimePoint(t0 + seconds(s)); };
  m_.InitializeStack("7", 1);
  auto server = std::make_shared<api::FlowerServerNode>();
  server->NodeID = "server-10.0.0.1";
  server->Hostname = "h1";
  server->IP = "10.0.0.1";
  server->Status = "ready";
  server->LastSeen = at(0);
  auto client = std::make_shared<api::FlowerClientNode>();
  client->NodeID = "client-10.0.0.2";
  client->Hostname = "h2";
  client->IP = "10.0.0.2";
  client->Status = "ready";
  client->LastSeen = at(0);
  ASSERT_TRUE(m_.RegisterServerNode(server).ok());
  ASSERT_TRUE(m_.RegisterClientNode(client).ok());
  ASSERT_EQ(State().Status, "running");

  const std::vector<std::string> lines = {"Traceback (most recent call last):",
                                          "ConnectionError: SuperLink unreachable"};
  auto beat = [](const char* role, const char* ip, const char* state,
                 std::optional<int64_t> code = std::nullopt, std::vector<std::string> last = {}) {
    return api::NodeHeartbeat{role, ip, "", state, code, std::move(last)};
  };
  struct Step {
    const char* name;
    std::optional<api::NodeHeartbeat> beat;  // none: a tick of the job watch
    int at;                                  // seconds after the registrations
    std::string job = "7";
    // What it gives: an error code, or whether a state changed.
    std::optional<ErrorCode> error;
    bool changed;
    std::string server, client, stack;
    int64_t completed;
    std::string logged;  // a line the step writes, "" for none
  };
  const std::vector<Step> steps = {
      {"routine heartbeats change no state",
       beat("server", "10.0.0.1", "ready"),
       10,
       "7",
       {},
       false,
       "ready",
       "ready",
       "running",
       2,
       ""},
      {"the client's too",
       beat("client", "10.0.0.2", "ready"),
       10,
       "7",
       {},
       false,
       "ready",
       "ready",
       "running",
       2,
       ""},
      {"server heard from later",
       beat("server", "10.0.0.1", "ready"),
       35,
       "7",
       {},
       false,
       "ready",
       "ready",
       "running",
       2,
       ""},
      {"a tick at exactly the timeout",
       std::nullopt,
       40,
       "7",
       {},
       false,
       "ready",
       "ready",
       "running",
       2,
       ""},
      {"a tick past it loses the quiet client",
       std::nullopt,
       41,
       "7",
       {},
       true,
       "ready",
       "lost",
       "degraded",
       1,
       "Node client-10.0.0.2 (h2) lost: no heartbeat for 31 s"},
      {"a lost node is lost once",
       std::nullopt,
       42,
       "7",
       {},
       false,
       "ready",
       "lost",
       "degraded",
       1,
       ""},
      {"heard from again",
       beat("client", "10.0.0.2", "ready"),
       43,
       "7",
       {},
       true,
       "ready",
       "ready",
       "running",
       2,
       "Flower stack job 7 is running again"},
      {"its Flower process exits",
       beat("client", "10.0.0.2", "exited", 1, lines),
       44,
       "7",
       {},
       true,
       "ready",
       "exited",
       "degraded",
       1,
       "Node client-10.0.0.2 (h2) exited with status 1"},
      {"an exited node is never lost",
       std::nullopt,
       60,
       "7",
       {},
       false,
       "ready",
       "exited",
       "degraded",
       1,
       ""},
      {"the server goes quiet too",
       std::nullopt,
       100,
       "7",
       {},
       true,
       "lost",
       "exited",
       "degraded",
       0,
       "Node server-10.0.0.1 (h1) lost"},
      {"a heartbeat for another job", beat("server", "10.0.0.1", "ready"), 101, "8",
       ErrorCode::kBusy, false, "lost", "exited", "degraded", 0, ""},
      {"an unknown node", beat("client", "10.0.0.9", "ready"), 101, "7", ErrorCode::kNotFound,
       false, "lost", "exited", "degraded", 0, ""},
      {"a node under another role", beat("server", "10.0.0.2", "ready"), 101, "7",
       ErrorCode::kNotFound, false, "lost", "exited", "degraded", 0, ""},
      {"the server back, the client still down",
       beat("server", "10.0.0.1", "ready"),
       102,
       "7",
       {},
       true,
       "ready",
       "exited",
       "degraded",
       1,
       "Node server-10.0.0.1 (h1) is ready again"},
      {"all ready: running again",
       beat("client", "10.0.0.2", "ready"),
       103,
       "7",
       {},
       true,
       "ready",
       "ready",
       "running",
       2,
       "Flower stack job 7 is running again"},
      // SLURM signals the job's end: the agents stop Flower and say so.
      {"a node stops on SLURM's signal",
       beat("client", "10.0.0.2", "stopped"),
       104,
       "7",
       {},
       true,
       "ready",
       "stopped",
       "stopping",
       1,
       "Flower stack job 7 is stopping: SLURM signalled the job's end"},
      {"a stopped node is never lost",
       std::nullopt,
       200,
       "7",
       {},
       true,
       "lost",
       "stopped",
       "stopping",
       0,
       "Node server-10.0.0.1 (h1) lost"},
      {"nor does a heartbeat make a stopping stack run again",
       beat("server", "10.0.0.1", "ready"),
       201,
       "7",
       {},
       true,
       "ready",
       "stopped",
       "stopping",
       1,
       "is ready again"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    CapturedOutput cap;
    bool changed = false;
    std::optional<ErrorCode> error;
    if (step.beat) {
      auto r = m_.RecordHeartbeat(step.job, *step.beat, at(step.at));
      if (r.ok()) {
        changed = r.value();
      } else {
        error = r.error().code();
      }
    } else {
      changed = m_.MarkLostNodes(at(step.at), std::chrono::seconds(30));
    }
    const std::string out = cap.Stdout() + cap.Stderr();
    EXPECT_EQ(error, step.error);
    EXPECT_EQ(changed, step.changed);
    auto s = State();
    EXPECT_EQ(s.ServerNode->Status, step.server);
    EXPECT_EQ(s.ClientNodes.at("client-10.0.0.2")->Status, step.client);
    EXPECT_EQ(s.Status, step.stack);
    EXPECT_EQ(s.CompletedNodes, step.completed);
    if (step.logged.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find(step.logged), std::string::npos) << out;
    }
    if (step.client == "exited") {
      const auto& c = *s.ClientNodes.at("client-10.0.0.2");
      EXPECT_EQ(c.ExitCode, std::optional<int64_t>(1));
      EXPECT_EQ(c.LastLines, lines);
    }
  }
  // What the exit said went once the node was ready again, and stays gone.
  auto c = State().ClientNodes.at("client-10.0.0.2");
  EXPECT_FALSE(c->ExitCode.has_value());
  EXPECT_TRUE(c->LastLines.empty());
  EXPECT_EQ(c->LastSeen.time_point(), at(104).time_point());

  // A stack still gathering its nodes is not degraded, only short of one.
  m_.InitializeStack("9", 2);
  ASSERT_TRUE(m_.RegisterServerNode(server).ok());
  EXPECT_TRUE(m_.MarkLostNodes(at(60), std::chrono::seconds(30)));
  EXPECT_EQ(State().ServerNode->Status, "lost");
  EXPECT_EQ(State().Status, "starting");

  // A restored stack gives its ready nodes a full timeout from the restart:
  // the agents could not reach a stopped server.
  api::FlowerStackState restored = State();
  restored.ServerNode = server;  // ready, last seen long ago
  m_.RestoreStack(restored);
  EXPECT_FALSE(m_.MarkLostNodes(Timestamp::Now(), std::chrono::seconds(30)));
  EXPECT_EQ(State().ServerNode->Status, "ready");
}

TEST_F(StackManager, InitializeReplacesAndEndForgets) {
  m_.InitializeStack("1", 1);
  ASSERT_TRUE(m_.RegisterServerNode(Server("ready")).ok());
  ASSERT_TRUE(m_.RegisterClientNode(Client("client-a", "ready")).ok());
  ASSERT_EQ(State().Status, "running");
  auto before = m_.GetState();

  m_.InitializeStack("2", 3);
  auto s = State();
  EXPECT_EQ(s.JobID, "2");
  EXPECT_EQ(s.Status, "pending");
  EXPECT_EQ(s.ServerNode, nullptr);
  EXPECT_TRUE(s.ClientNodes.empty());
  EXPECT_EQ(s.CompletedNodes, 0);
  EXPECT_EQ(s.ExpectedNodes, 4);
  EXPECT_TRUE(s.CompletionTime.IsZero());

  // Ending another job's stack leaves this one; ending its own forgets it.
  EXPECT_FALSE(m_.EndStack("1", api::LastStack{}, "ended").has_value());
  EXPECT_TRUE(m_.GetState().has_value());
  EXPECT_TRUE(m_.EndStack("2", api::LastStack{}, "ended").has_value());
  EXPECT_FALSE(m_.GetState().has_value());
  EXPECT_FALSE(m_.EndStack("2", api::LastStack{}, "ended").has_value());

  // A copy taken earlier is untouched by all of that.
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->JobID, "1");
  EXPECT_EQ(before->Status, "running");
  EXPECT_EQ(before->ClientNodes.size(), 1u);
  ASSERT_NE(before->ServerNode, nullptr);
  EXPECT_EQ(before->ServerNode->IP, "10.0.0.1");
}

TEST_F(StackManager, RegisteringWithoutAStackFails) {
  auto check = [&](const char* when) {
    CapturedOutput cap;
    Status a = m_.RegisterServerNode(Server("ready"));
    Status b = m_.RegisterClientNode(Client("client-a", "ready"));
    std::string out = cap.Stdout();
    ASSERT_FALSE(a.ok()) << when;
    ASSERT_FALSE(b.ok()) << when;
    EXPECT_EQ(a.message(), "stack not initialized") << when;
    EXPECT_EQ(b.message(), "stack not initialized") << when;
    EXPECT_EQ(out, "") << when;
    EXPECT_FALSE(m_.GetState().has_value()) << when;
  };
  check("never initialised");
  m_.InitializeStack("1", 1);
  ASSERT_TRUE(m_.EndStack("1", api::LastStack{}, "ended").has_value());
  check("after the stack ended");
}

TEST_F(StackManager, GetServerInfoTimeouts) {
  m_.InitializeStack("1", 1);
  ASSERT_TRUE(m_.RegisterServerNode(Server("ready")).ok());
  // A timeout of zero or less gives up before looking, even with a ready node.
  for (auto timeout : {0ms, -5ms}) {
    auto r = m_.GetServerInfo(timeout);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "timeout waiting for server node to be ready");
  }
  auto ready = m_.GetServerInfo(10s);
  ASSERT_TRUE(ready.ok()) << ready.message();
  EXPECT_EQ(ready.value()->IP, "10.0.0.1");

  ASSERT_TRUE(m_.EndStack("1", api::LastStack{}, "ended").has_value());
  auto none = m_.GetServerInfo(700ms);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.message(), "timeout waiting for server node to be ready");
}

// A waiter sees a registration made meanwhile at its next poll, and holds no
// lock while it waits.
TEST_F(StackManager, GetServerInfoSeesALaterRegistration) {
  using clock = std::chrono::steady_clock;
  std::atomic<bool> done{false};
  clock::time_point returned;
  Result<std::shared_ptr<const api::FlowerServerNode>> got = Error("not run");
  std::thread waiter([&] {
    got = m_.GetServerInfo(60s);
    returned = clock::now();
    done = true;
  });
  std::this_thread::sleep_for(300ms);
  // Writers are not blocked by the waiting reader.
  m_.InitializeStack("1", 1);
  ASSERT_TRUE(m_.RegisterServerNode(Server("starting")).ok());
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(done.load()) << "returned a node that was not ready";
  ASSERT_TRUE(m_.RegisterServerNode(Server("ready", "10.0.0.5")).ok());
  const auto registered = clock::now();
  waiter.join();
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got.value()->IP, "10.0.0.5");
  // Polls every 500 ms; a generous bound that still shows it did not wait
  // for the timeout.
  EXPECT_LT(returned - registered, 3s);
}

// A registration leaves the held watchers waiting until it wakes them; then
// they run a batch per notifier task, a few batches under way at once, a
// batch more each time one lets go of every ticket, and each watcher once.
TEST_F(StackManager, WatchersWakeInBatchesAFewUnderWayAtOnce) {
  std::vector<std::function<void()>> tasks;
  m_.SetNotifier([&tasks](std::function<void()> task) { tasks.push_back(std::move(task)); });
  m_.InitializeStack("1", 1);
  const size_t batch = server::FlowerStackManager::kWakeBatch;
  const size_t underWay = server::FlowerStackManager::kWakeBatchesUnderWay;
  const size_t watchers = (underWay + 2) * batch + 7;
  std::vector<int> calls(watchers, 0);
  std::vector<std::shared_ptr<const void>> tickets;
  for (size_t i = 0; i < watchers; ++i) {
    m_.WatchServerReady([&, i](std::shared_ptr<const api::FlowerServerNode> node,
                               std::shared_ptr<const void> ticket) {
      EXPECT_EQ(node->IP, "10.0.0.9");
      ++calls[i];
      tickets.push_back(std::move(ticket));
    });
  }
  auto node = Server("ready", "10.0.0.9");
  ASSERT_TRUE(m_.RegisterServerNode(node).ok());
  EXPECT_TRUE(tasks.empty()) << "watchers woken before the registration said so";
  EXPECT_EQ(m_.WatchCount(), watchers);
  auto runTasks = [&tasks] {
    auto now = std::move(tasks);
    tasks.clear();
    for (auto& task : now) task();
  };
  auto woken = [&calls] { return static_cast<size_t>(std::count(calls.begin(), calls.end(), 1)); };

  m_.WakeServerWatchers(node);
  EXPECT_EQ(m_.WatchCount(), 0u);
  ASSERT_EQ(tasks.size(), underWay) << "a few batches at once, not all";
  runTasks();
  EXPECT_EQ(woken(), underWay * batch);
  // The tickets by batch: one each.
  std::map<const void*, std::vector<std::shared_ptr<const void>>> byBatch;
  for (auto& t : tickets) byBatch[t.get()].push_back(std::move(t));
  tickets.clear();
  ASSERT_EQ(byBatch.size(), underWay);
  // Until the last reply of a batch is out, no batch more.
  auto first = byBatch.begin();
  first->second.pop_back();
  EXPECT_TRUE(tasks.empty());
  byBatch.erase(first);
  ASSERT_EQ(tasks.size(), 1u);
  runTasks();
  EXPECT_EQ(woken(), (underWay + 1) * batch);

  // Every batch let go: the rest are woken, each watcher once.
  for (int i = 0; i < 10 && (!tasks.empty() || !byBatch.empty() || !tickets.empty()); ++i) {
    byBatch.clear();
    tickets.clear();
    runTasks();
  }
  EXPECT_TRUE(tasks.empty());
  EXPECT_EQ(woken(), watchers);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](int n) { return n > 1; }), 0);

  // A watch set once the node is ready runs at once, with no ticket to keep.
  bool ran = false;
  EXPECT_EQ(m_.WatchServerReady([&](auto, std::shared_ptr<const void> ticket) {
    ran = true;
    EXPECT_EQ(ticket, nullptr);
  }),
            0u);
  EXPECT_TRUE(ran);
}

TEST_F(StackManager, ConcurrentRegistrationsAreCountedExactly) {
  const int kThreads = 16, kPerThread = 25;
  m_.InitializeStack("1", kThreads * kPerThread);  // expects one more: the server
  CapturedOutput cap;                              // thousands of lines
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto s = m_.GetState();
        if (s) (void)json::Encode(s->ToJSON());
        (void)m_.IsStackActive();
      }
    });
  }
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string id = "client-" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(m_.RegisterClientNode(Client(id, "ready")).ok());
        // A second, non-ready registration of a shared ID counts nothing.
        EXPECT_TRUE(m_.RegisterClientNode(Client("client-shared", "starting")).ok());
      }
    });
  }
  for (auto& w : writers) w.join();
  auto mid = State();
  ASSERT_TRUE(m_.RegisterServerNode(Server("ready")).ok());
  stop = true;
  for (auto& r : readers) r.join();
  auto s = State();
  std::string out = cap.Stdout();

  EXPECT_EQ(mid.Status, "pending");
  EXPECT_EQ(mid.CompletedNodes, kThreads * kPerThread);
  EXPECT_EQ(s.ClientNodes.size(), static_cast<size_t>(kThreads * kPerThread + 1));
  EXPECT_EQ(s.CompletedNodes, kThreads * kPerThread + 1);
  EXPECT_EQ(s.Status, "running");
  // However the registrations interleave, each change is announced once.
  ASSERT_EQ(testutil::SplitLines(out).size(), 2u) << out;
  EXPECT_NE(out.find("the server node is up"), std::string::npos) << out;
  EXPECT_NE(out.find("Flower stack fully deployed!"), std::string::npos) << out;
}

}  // namespace
}  // namespace corvane
