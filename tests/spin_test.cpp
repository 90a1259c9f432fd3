// The job script, sbatch reply parsing, the spin and registration endpoints
// against stand-in SLURM tools (the real cluster runs in tests/integration),
// and what a running server keeps private.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <thread>

#include "server/control_server.h"
#include "slurm/jobscript.h"
#include "testutil.h"
#include "util/netinfo.h"

namespace corvane::cmd {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

// The handler of SLURM's signal ahead of the job's end: it waits up to
// `waitSeconds` for the agents, then requeues the job while `requeues` allow.
std::string EndNearTrap(int waitSeconds, int requeues = 0) {
  // With no requeues the fragment is empty and the script has no restart check at all. With 3, the
  // test -lt 3 lets restart counts 0, 1 and 2 through, so the job runs four times at most. The
  // script leaves with 0 only if scontrol succeeds; otherwise it goes on to the final sleep.
  std::string requeue = requeues == 0
                            ? ""
                            : "  # Back to the queue as the same job, a bounded number of times.\n"
                              "  if [ \"${SLURM_RESTART_COUNT:-0}\" -lt " +
                                  std::to_string(requeues) +
                                  " ]; then\n"
                                  "    echo \"corvane: putting the job back in the queue\" >&2\n"
                                  "    scontrol requeue \"$SLURM_JOB_ID\" && exit 0\n"
                                  "  fi\n";
  // The loop makes one pass a second and stops early once jobs -pr lists no running srun, so
  // waitSeconds is an upper limit. The text has to match the generated script byte for byte,
  // comments and blank lines included.
  return "# SLURM signals this shell ahead of the job's end; srun passes the signal on to the\n"
         "# agents, which stop Flower cleanly.\n"
         "corvane_end_near() {\n"
         "  echo \"corvane: SLURM signalled the job's end; stopping Flower\" >&2\n"
         "  kill -USR1 $(jobs -p) 2>/dev/null\n"
         "  for _ in $(seq " +
         std::to_string(waitSeconds) + "); do [ -z \"$(jobs -pr)\" ] && break; sleep 1; done\n" +
         requeue +
         "  # SLURM ends the job at its limit, so it ends as what it is.\n"
         "  sleep infinity\n"
         "}\n"
         "trap corvane_end_near USR1\n"
         "\n";
}

// `optionalLines` are the #SBATCH lines of the request's options; without a
// --signal line among them the default one follows them.
std::string ScriptFor(const std::string& home, std::string optionalLines,
                      const std::string& trap = EndNearTrap(30)) {
  // The default lead of 60 seconds belongs with the default trap of 30, half of it. A row that
  // sets its own --signal line must therefore pass a trap to match.
  if (optionalLines.find("--signal=") == std::string::npos) {
    optionalLines += "#SBATCH --signal=B:USR1@60\n";
  }
  // The node count is fixed at 3, one server and two clients, so this text fits only requests with
  // num_nodes 2.
  return "#!/bin/bash\n"
         "#SBATCH --job-name=flower-stack\n"
         "#SBATCH --nodes=3\n"
         "#SBATCH --ntasks-per-node=1\n" +
         optionalLines + "#SBATCH --output=" + home + "/.corvane/logs/flower-stack-%j.out\n" +
         "#SBATCH --error=" + home + "/.corvane/logs/flower-stack-%j.err\n" +
         "\n"
         "# Whatever the job writes (Flower's unpacked apps included) stays private\n"
         "umask 077\n"
         "\n"
         "# Flower Stack Deployment\n"
         "# This script deploys 1 server node + N client nodes in parallel\n"
         "\n"
         "export CORVANE_API_SERVER=https://10.213.0.1:8080\n"
         "export CORVANE_JOB_CREDENTIAL_FILE=/c/credential\n"
         "\n"
         "CORVANE_BIN=" +
         home +
         "/.corvane/bin/corvane\n"
         "\n" +
         trap +
         "# Launch server on first node\n"
         "srun --nodes=1 --ntasks=1 --nodelist=$(scontrol show hostname $SLURM_JOB_NODELIST | "
         "head -n 1) \\\n"
         "  $CORVANE_BIN flowerserver &\n"
         "\n"
         "# Launch clients on remaining nodes\n"
         "if [ $SLURM_NNODES -gt 1 ]; then\n"
         "  CLIENT_NODES=$(scontrol show hostname $SLURM_JOB_NODELIST | tail -n +2)\n"
         "  for node in $CLIENT_NODES; do\n"
         "    srun --nodes=1 --ntasks=1 --nodelist=$node \\\n"
         "      $CORVANE_BIN flowerclient &\n"
         "  done\n"
         "fi\n"
         "\n"
         "# Wait for all background processes\n"
         "wait\n";
}

// Leaves every option but the node count absent, which is different from giving it as zero or
// false.
api::SpinRequest Nodes(int64_t n) {
  api::SpinRequest r;
  r.NumNodes = n;
  return r;
}

// Request bodies as the server decodes them, to the whole script they give.
TEST(JobScript, WholeText) {
  TempDir home;
  ScopedEnv h("HOME", home.path() + "/");  // a trailing slash changes nothing
  struct Case {
    // The lines expected between --ntasks-per-node and --output. Exclusive=user is there unless
    // the request asks for whole or shared nodes.
    const char* body;
    std::string optional;
    // Rows that change neither the signal's lead nor the requeues keep this default. A lead of 5m
    // is 300 seconds and gives the agents 150; for 1s, half would round down to 0, and the wait is
    // held at 1.
    std::string trap = EndNearTrap(30);
  } cases[] = {
      {R"({"num_nodes": 2})", "#SBATCH --exclusive=user\n"},
      {R"({"num_nodes": 2, "partition": "gpu", "memory": "4G", "time_limit": "01:00:00"})",
       "#SBATCH --partition=gpu\n#SBATCH --mem=4G\n#SBATCH --time=01:00:00\n"
       "#SBATCH --exclusive=user\n"},
      {R"({"num_nodes": 2, "time_limit": "00:10:00"})",
       "#SBATCH --time=00:10:00\n#SBATCH --exclusive=user\n"},
      {R"({"num_nodes": 2, "account": "proj-17"})",
       "#SBATCH --account=proj-17\n#SBATCH --exclusive=user\n"},
      {R"({"num_nodes": 2, "qos": "high"})", "#SBATCH --qos=high\n#SBATCH --exclusive=user\n"},
      {R"({"num_nodes": 2, "constraint": "gpu&ib"})",
       "#SBATCH --constraint=gpu&ib\n#SBATCH --exclusive=user\n"},
      {R"({"num_nodes": 2, "reservation": "maint"})",
       "#SBATCH --reservation=maint\n#SBATCH --exclusive=user\n"},
      // Zero GPUs is asked for, not left to a default that may give some.
      {R"({"num_nodes": 2, "gpus_per_node": 0})",
       "#SBATCH --gpus-per-node=0\n#SBATCH --exclusive=user\n"},
      {R"({"num_nodes": 2, "gpus_per_node": 4})",
       "#SBATCH --gpus-per-node=4\n#SBATCH --exclusive=user\n"},
      {R"({"num_nodes": 2, "cpus_per_task": 8})",
       "#SBATCH --cpus-per-task=8\n#SBATCH --exclusive=user\n"},
      {R"({"num_nodes": 2, "exclusive": true})", "#SBATCH --exclusive\n"},
      {R"({"num_nodes": 2, "exclusive": false})", "#SBATCH --exclusive=user\n"},
      // Other users' jobs may share the nodes only when asked for; whole nodes win.
      {R"({"num_nodes": 2, "shared_nodes": false})", "#SBATCH --exclusive=user\n"},
      {R"({"num_nodes": 2, "shared_nodes": true, "exclusive": true})", "#SBATCH --exclusive\n"},
      // Empty and null are "not given", as for the older options.
      {R"({"num_nodes": 2, "account": "", "qos": null, "gpus_per_node": null,
           "exclusive": null, "shared_nodes": null})",
       "#SBATCH --exclusive=user\n"},
      // Whatever order the body has, the lines have one.
      {R"({"exclusive": true, "cpus_per_task": 8, "gpus_per_node": 4, "reservation": "maint",
           "constraint": "gpu&ib", "qos": "high", "account": "proj-17",
           "time_limit": "01:00:00", "memory": "4G", "partition": "gpu", "num_nodes": 2})",
       "#SBATCH --partition=gpu\n#SBATCH --mem=4G\n#SBATCH --time=01:00:00\n"
       "#SBATCH --account=proj-17\n#SBATCH --qos=high\n#SBATCH --constraint=gpu&ib\n"
       "#SBATCH --reservation=maint\n#SBATCH --gpus-per-node=4\n#SBATCH --cpus-per-task=8\n"
       "#SBATCH --exclusive\n"},
      // The signal's lead is the request's when it gives one; the agents get half of it.
      {R"({"num_nodes": 2, "stop_before": "5m"})",
       "#SBATCH --signal=B:USR1@300\n#SBATCH --exclusive=user\n", EndNearTrap(150)},
      {R"({"num_nodes": 2, "stop_before": "1s"})",
       "#SBATCH --signal=B:USR1@1\n#SBATCH --exclusive=user\n", EndNearTrap(1)},
      // Requeues: sbatch may requeue the job, and the script does so itself up to the bound.
      {R"({"num_nodes": 2, "requeue": 3})", "#SBATCH --requeue\n#SBATCH --exclusive=user\n",
       EndNearTrap(30, 3)},
      {R"({"num_nodes": 2, "requeue": 0})", "#SBATCH --exclusive=user\n"},
  };
  // Decoding goes through FromJSON as on the server, so a row also covers how null, empty and
  // reordered keys are read before the script is built.
  for (const auto& c : cases) {
    auto req = api::SpinRequest::FromJSON(nlohmann::ordered_json::parse(c.body));
    ASSERT_TRUE(req.ok()) << c.body << ": " << req.message();
    auto script =
        slurm::CreateFlowerStackScript(req.value(), "10.213.0.1", "8080", "/c/credential");
    ASSERT_TRUE(script.ok()) << script.message();
    // The whole text is compared, so a line added, lost or moved anywhere in the script fails
    // every row. The path without a trailing slash is expected, although HOME was set with one.
    EXPECT_EQ(script.value(), ScriptFor(home.path(), c.optional, c.trap)) << c.body;
  }
  // Shared nodes: no exclusivity asked for, and the job's log says what that exposes.
  api::SpinRequest shared = Nodes(2);
  shared.SharedNodes = true;
  auto sharing = slurm::CreateFlowerStackScript(shared, "10.213.0.1", "8080", "/c/credential");
  ASSERT_TRUE(sharing.ok());
  // Without an --exclusive line only the default --signal line is left among the options.
  std::string want = ScriptFor(home.path(), "");
  // The offset 10 is the length of the searched text, newline included, so the warning goes in
  // right after the umask line. The blank line that follows it in the script stays.
  want.insert(want.find("umask 077\n") + 10,
              "\necho \"corvane: warning: the nodes may be shared with other users' jobs: on those "
              "nodes they can reach the SuperLink's and the SuperNodes' local ports and read run "
              "tokens in process lists\" >&2\n");
  EXPECT_EQ(sharing.value(), want);

  // One client still needs two nodes, because the server takes the first node for itself.
  auto one = slurm::CreateFlowerStackScript(Nodes(1), "h", "1", "/c/credential");
  ASSERT_TRUE(one.ok());
  EXPECT_NE(one.value().find("#SBATCH --nodes=2\n"), std::string::npos);
}

// The client encodes what the server decodes: every option survives the trip,
// and absent ones stay absent rather than turning into zero or false.
TEST(SpinRequestWire, RoundTrip) {
  // The values are given by position, so a field added to or moved within SpinRequest changes what
  // they mean here. The GPU count of 0 and Exclusive as false are the values most easily lost,
  // since an encoder that tests for truth would drop them.
  api::SpinRequest all{3, "gpu", "4G",  "01:00:00", "proj", "high", "gpu&ib", "maint",
                       0, 2,     false, true,       "10m",  2,      "90s"};
  api::SpinRequest none = Nodes(1);
  for (const api::SpinRequest& req : {all, none}) {
    auto back = api::SpinRequest::FromJSON(req.ToJSON());
    ASSERT_TRUE(back.ok()) << back.message();
    // Equal JSON is not enough: a field that ToJSON leaves out would be missing on both sides and
    // still compare equal. The optional numbers and switches are therefore compared directly as
    // well.
    EXPECT_EQ(back->ToJSON(), req.ToJSON());
    EXPECT_EQ(back->GPUsPerNode, req.GPUsPerNode);
    EXPECT_EQ(back->CPUsPerTask, req.CPUsPerTask);
    EXPECT_EQ(back->Exclusive, req.Exclusive);
    EXPECT_EQ(back->SharedNodes, req.SharedNodes);
    EXPECT_EQ(back->Requeue, req.Requeue);
  }
  // Absent options are left out of the body altogether, not written as null.
  EXPECT_EQ(none.ToJSON(), nlohmann::ordered_json({{"num_nodes", 1}}));
}

TEST(JobScript, NoHomeIsAnError) {
  ScopedEnv h("HOME", std::nullopt);
  auto script = slurm::CreateFlowerStackScript(Nodes(1), "h", "1", "/c/credential");
  ASSERT_FALSE(script.ok());
  // A search from position 0 with rfind tests for a prefix. The cause that follows it is left
  // open.
  EXPECT_EQ(script.message().rfind("failed to get home directory: ", 0), 0u);
}

TEST(JobScript, WildcardListenHostBecomesThisMachinesName) {
  // The host name is preferred, and the local IP stands in on a machine that has none.
  std::string name = Hostname().empty() ? GetLocalIP() : Hostname();
  // These addresses tell a server to listen on every interface, but a compute node cannot reach
  // the API through them. The job script needs a name that works from another machine, and an
  // empty host counts as a wildcard too.
  for (const char* wildcard : {"0.0.0.0", "::", "[::]", ""}) {
    EXPECT_EQ(slurm::APIHostForJobs(wildcard), name) << wildcard;
  }
  EXPECT_EQ(slurm::APIHostForJobs("10.213.0.1"), "10.213.0.1");
  EXPECT_EQ(slurm::APIHostForJobs("login1.cluster"), "login1.cluster");
}

// The phrase must begin a line, with any run of blanks or tabs between its words, and the ID is
// the word after it. The output is searched line by line, so a warning before it does no harm.
// With no match, or no ID after the phrase, the result is empty, which the spin endpoint turns
// into a failure.
TEST(ParseJobID, Cases) {
  struct Case {
    const char* output;
    const char* id;
  } cases[] = {
      {"Submitted batch job 6\n", "6"},
      {"Submitted batch job 6", "6"},
      {"Submitted  batch\tjob   42  trailing words\n", "42"},
      {"Submitted batch job 7\r\n", "7"},
      // A warning on stderr arrives first; the job still has to be found.
      {"sbatch: warning: node memory not set\nSubmitted batch job 99\n", "99"},
      {"sbatch: error: invalid partition\n", ""},
      {"Submitted batch job\n", ""},
      {"Submitted batch job \n", ""},
      {"xSubmitted batch job 5\n", ""},
      {"  Submitted batch job 5\n", ""},
      {"Submittedbatch job 5\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(slurm::ParseJobID(c.output), c.id) << c.output;
}

// A running `corvane start` with stand-in SLURM tools.
class SpinEndpoint : public ::testing::Test {
 protected:
  // Sets up the tools before the server starts, since the server takes its PATH and home from
  // here. The two bodies are shell text that decides what sbatch and scancel print and how they
  // exit. Tests call this first, because server_ and cli_ are null until then.
  void StartServer(const std::string& sbatchBody, const std::string& scancelBody = "exit 0",
                   testutil::EnvOverrides env = {}) {
    // The arguments are logged before the body runs, so a call counts even when the body fails. A
    // body can also number its jobs by the lines of this log: on the first call its own line is
    // already there and wc -l gives 1.
    testutil::WriteExecutable(bin_ / "sbatch", "#!/bin/bash\necho \"$@\" >> " + bin_.path() +
                                                   "/sbatch.calls\n" + sbatchBody + "\n");
    testutil::WriteExecutable(bin_ / "scancel", "#!/bin/bash\necho \"$@\" >> " + bin_.path() +
                                                    "/scancel.calls\n" + scancelBody + "\n");
    // Every job runs on "nodes" this test can send from, behind a proxy that
    // takes every route.
    testutil::InstallStandInJobNodes(bin_.path(), {"127.0.0.1", "127.0.0.5", "127.0.0.7"});
    testutil::InstallStandInProxy(home_.path());
    testutil::ServerProcess::Options o;
    o.home = home_.path();
    o.path_env = bin_.path() + ":/usr/bin:/bin";
    o.extra_env = std::move(env);
    std::string why;
    server_ = testutil::ServerProcess::Start(o, &why);
    ASSERT_TRUE(server_) << why;
    cli_ = server_->Client();
  }

  // Sends one request to the spin endpoint with the API token and returns the status and the
  // parsed body. Methods other than POST, GET and DELETE go out as PUT. No answer at all gives
  // status 0, which no expected status matches.
  std::pair<int, nlohmann::json> Call(const std::string& method, const std::string& body = "") {
    testutil::HttpResult r;
    if (method == "POST") {
      r = cli_->Post("/api/spin", server_->Auth(), body, "application/json");
    } else if (method == "GET") {
      r = cli_->Get("/api/spin", server_->Auth());
    } else if (method == "DELETE") {
      r = cli_->Delete("/api/spin", server_->Auth());
    } else {
      r = cli_->Put("/api/spin", server_->Auth(), body, "application/json");
    }
    if (!r) return {0, nullptr};
    // Exceptions are switched off, so a reply that is not JSON gives a discarded value and the
    // test fails on its comparison instead of ending in a throw.
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    return {r->status, j};
  }

  // A node's registration as its agent sends it: from `source`, with the
  // job's credential.
  testutil::HttpResult Register(const std::string& role, const nlohmann::json& body,
                                const std::string& source) {
    // A client of its own is used because the source address is set on the client. Setting it on
    // cli_ would change the sender of the later calls too.
    auto c = server_->Client();
    c->set_source(source);
    return c->Post("/api/flower/" + role,
                   testutil::WithJobCredential(home_.path(), server_->Auth()), body.dump(),
                   "application/json");
  }

  // Counts the lines of a log, one for each call of the tool. A tool that never ran has no log,
  // and the test that expects 0 relies on this being read as no lines.
  int Calls(const std::string& tool) {
    return static_cast<int>(testutil::SplitLines(testutil::ReadTestFile(bin_ / tool)).size());
  }

  // Members are destroyed in reverse order, so the client and the server handle go before the
  // directories they use.
  TempDir home_, bin_;
  std::unique_ptr<testutil::ServerProcess> server_;
  std::unique_ptr<testutil::HttpClient> cli_;
};

TEST_F(SpinEndpoint, RefusesBadBodiesWithoutSubmitting) {
  StartServer("echo 'Submitted batch job 1'");
  // A body that decodes but asks for fewer than one node gets its own message, and a missing or
  // null num_nodes counts as that. Whatever the decoder refuses gets the general one. Line breaks
  // matter most: one inside a value would start a new #SBATCH line in the script. The GPU count
  // 18446744073709551615 is the largest unsigned 64-bit number and does not fit the signed field.
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"num_nodes": 0})", "num_nodes must be at least 1"},
      {"{}", "num_nodes must be at least 1"},
      {R"({"num_nodes": null})", "num_nodes must be at least 1"},
      {R"({"num_nodes": -3})", "num_nodes must be at least 1"},
      {R"({"num_nodes": "2"})", "Invalid request body"},
      {R"({"num_nodes": 2.5})", "Invalid request body"},
      {R"({"num_nodes": 2)", "Invalid request body"},
      {"", "Invalid request body"},
      {R"({"num_nodes": 1, "partition": "a b"})", "Invalid request body"},
      {R"({"num_nodes": 1, "memory": "4G\n#SBATCH --x"})", "Invalid request body"},
      {R"({"num_nodes": 1, "time_limit": "1:00\t"})", "Invalid request body"},
      {R"({"num_nodes": 1, "account": "a b"})", "Invalid request body"},
      {R"({"num_nodes": 1, "qos": "normal\n#SBATCH --uid=0"})", "Invalid request body"},
      {R"({"num_nodes": 1, "constraint": "gpu\u0001"})", "Invalid request body"},
      {R"({"num_nodes": 1, "reservation": "r\u007f"})", "Invalid request body"},
      {R"({"num_nodes": 1, "account": 17})", "Invalid request body"},
      {R"({"num_nodes": 1, "qos": ["high"]})", "Invalid request body"},
      {R"({"num_nodes": 1, "gpus_per_node": -1})", "Invalid request body"},
      {R"({"num_nodes": 1, "gpus_per_node": "2"})", "Invalid request body"},
      {R"({"num_nodes": 1, "gpus_per_node": 1.5})", "Invalid request body"},
      {R"({"num_nodes": 1, "gpus_per_node": 18446744073709551615})", "Invalid request body"},
      {R"({"num_nodes": 1, "cpus_per_task": 0})", "Invalid request body"},
      {R"({"num_nodes": 1, "cpus_per_task": true})", "Invalid request body"},
      {R"({"num_nodes": 1, "exclusive": "true"})", "Invalid request body"},
      {R"({"num_nodes": 1, "exclusive": 1})", "Invalid request body"},
      {R"({"num_nodes": 1, "pending_timeout": "soon"})", "Invalid request body"},
      {R"({"num_nodes": 1, "pending_timeout": 600})", "Invalid request body"},
      // Keys match regardless of case, so a differently spelled key is still checked.
      {R"({"num_nodes": 1, "CPUS_PER_TASK": -4})", "Invalid request body"},
  };
  for (const auto& c : cases) {
    auto [status, body] = Call("POST", c.body);
    EXPECT_EQ(status, 400) << c.body;
    // The whole object is compared, so a refusal carries no job ID and no state.
    EXPECT_EQ(body, (nlohmann::json{{"success", false}, {"message", c.message}})) << c.body;
  }
  // None of the bodies may have reached sbatch or left a stack behind, so a GET still finds
  // nothing.
  EXPECT_EQ(Calls("sbatch.calls"), 0);
  EXPECT_EQ(Call("GET").first, 404);
  EXPECT_EQ(Call("PUT").first, 405);
}

TEST_F(SpinEndpoint, LifecycleAndConflicts) {
  StartServer("echo 'sbatch: warning: first'; echo \"Submitted batch job $(wc -l < " + bin_.path() +
              "/sbatch.calls)\"");
  // A key that names no option is ignored, so this request is accepted. The warning printed before
  // the reply must not hide the job ID.
  auto [s1, b1] = Call("POST", R"({"num_nodes": 2, "unknown": true})");
  ASSERT_EQ(s1, 200) << b1.dump();
  EXPECT_EQ(b1["job_id"], "1");
  EXPECT_EQ(b1["message"], "Flower stack job 1 submitted successfully");
  EXPECT_EQ(b1["state"]["status"], "pending");

  // Still pending: the queued job is the stack, and a second spin-up would
  // leave it running with nobody to cancel it.
  auto [s2, b2] = Call("POST", R"({"num_nodes": 1})");
  ASSERT_EQ(s2, 409);
  EXPECT_EQ(b2["message"], "A Flower stack is already running");
  EXPECT_EQ(b2["state"]["job_id"], "1");

  // The second argument is the job ID, so it has to be the one the submission above returned.
  testutil::WriteStandInStackCA(home_.path(), "1");
  auto reg = Register("server",
                      {{"ip", "127.0.0.5"},
                       {"server_app_io_api_port", 1},
                       {"fleet_api_port", 2},
                       {"control_api_port", 3}},
                      "127.0.0.5");
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->status, 200) << reg->body;
  // The server node's registration has moved the stack from pending to starting, and a second
  // request is refused in this state as well.
  auto [s3, b3] = Call("POST", R"({"num_nodes": 1})");
  EXPECT_EQ(s3, 409);
  EXPECT_EQ(b3["message"], "A Flower stack is already running");
  EXPECT_EQ(b3["state"]["status"], "starting");
  // Both refused requests were turned away before sbatch ran.
  EXPECT_EQ(Calls("sbatch.calls"), 1);

  auto [g, gb] = Call("GET");
  EXPECT_EQ(g, 200);
  EXPECT_EQ(gb["job_id"], "1");
  EXPECT_EQ(gb["message"], "Stack status: starting");

  auto [d1, db1] = Call("DELETE");
  EXPECT_EQ(d1, 200);
  EXPECT_EQ(db1, (nlohmann::json{{"success", true},
                                 {"job_id", "1"},
                                 {"message", "Flower stack job 1 cancelled successfully"}}));
  // After a successful cancel there is no current stack, so a repeated DELETE finds nothing. The
  // log checked next shows that scancel ran just once, with the bare job ID.
  EXPECT_EQ(Call("DELETE").first, 404);
  EXPECT_EQ(testutil::ReadTestFile(bin_ / "scancel.calls"), "1\n");
  // The cancelled stack is kept as the last one.
  auto [g2, gb2] = Call("GET");
  // The answer is 404 because nothing is running, but its body still describes the stack that
  // ended.
  EXPECT_EQ(g2, 404);
  EXPECT_EQ(gb2["last_stack"]["job_id"], "1");
  EXPECT_EQ(gb2["last_stack"]["state"], "CANCELLED");
}

TEST_F(SpinEndpoint, OptionsReachTheScriptAndTheStackRecord) {
  StartServer("cp \"${@: -1}\" " + bin_.path() + "/submitted.sh; echo 'Submitted batch job 5'");
  // Account with a capital letter is still taken as an option and the null qos as not given. The
  // unknown key holds a blank, which would be refused in an option but is not checked here.
  auto [s, b] = Call("POST", R"({"num_nodes": 1, "Account": "proj", "qos": null,
      "constraint": "corvane", "gpus_per_node": 0, "cpus_per_task": 2, "exclusive": true,
      "unknown": "a b"})");
  ASSERT_EQ(s, 200) << b.dump();
  std::string script = testutil::ReadTestFile(bin_ / "submitted.sh");
  // The options stand in the script's fixed order, not the body's, and the signal line follows
  // them because the request sets no lead of its own.
  EXPECT_NE(
      script.find("#SBATCH --ntasks-per-node=1\n#SBATCH --account=proj\n"
                  "#SBATCH --constraint=corvane\n#SBATCH --gpus-per-node=0\n"
                  "#SBATCH --cpus-per-task=2\n#SBATCH --exclusive\n#SBATCH --signal=B:USR1@60\n"
                  "#SBATCH --output="),
      std::string::npos)
      << script;

  // The record keeps its keys in their order, the request appended, and the
  // request in the order its own encoder writes.
  auto expected =
      nlohmann::ordered_json{{"num_nodes", 1},     {"account", "proj"},  {"constraint", "corvane"},
                             {"gpus_per_node", 0}, {"cpus_per_task", 2}, {"exclusive", true}};
  // Call parses into a type that sorts its keys, so this compares the content only. The order
  // needs the raw reply, which is fetched again below and parsed as ordered JSON.
  EXPECT_EQ(b["state"]["request"], nlohmann::json::parse(expected.dump()));
  auto got = cli_->Get("/api/spin", server_->Auth());
  ASSERT_TRUE(got);
  auto state = nlohmann::ordered_json::parse(got->body)["state"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : state.items()) keys.push_back(key);
  const std::vector<std::string> first = {"job_id",         "status",         "num_nodes",
                                          "client_nodes",   "start_time",     "completion_time",
                                          "expected_nodes", "completed_nodes"};
  // Checked before the ranges are built: with fewer keys, begin() + first.size() would run past
  // the end.
  ASSERT_GT(keys.size(), first.size());
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + first.size()), first);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
            (std::vector<std::string>{"request", "name", "proxy_port"}));
  // Comparing the dumped text covers the order of the keys as well as their values.
  EXPECT_EQ(state["request"].dump(), expected.dump());

  // A plain request is recorded as just that.
  ASSERT_EQ(Call("DELETE").first, 200);
  // The stack before has to be cancelled first, or this request would get 409.
  ASSERT_EQ(Call("POST", R"({"num_nodes": 2, "exclusive": false})").first, 200);
  // An explicit false stays in the record, although the script treats it like an absent option.
  EXPECT_EQ(Call("GET").second["state"]["request"],
            (nlohmann::json{{"num_nodes", 2}, {"exclusive", false}}));
  script = testutil::ReadTestFile(bin_ / "submitted.sh");
  // The newline in the search text keeps --exclusive=user from matching, which the next check
  // expects to find.
  EXPECT_EQ(script.find("--exclusive\n"), std::string::npos) << script;
  EXPECT_NE(script.find("#SBATCH --exclusive=user\n"), std::string::npos) << script;
}

// sbatch lets its SBATCH_* environment win over the script's lines, and its
// command line over both: the request's options go there too, so a site
// default fills in only what the request leaves out.
TEST_F(SpinEndpoint, OptionsAlsoGoOnSbatchsCommandLine) {
  // This file is overwritten at each call, unlike sbatch.calls, so it holds the arguments of the
  // latest submission only.
  StartServer("echo \"$@\" > " + bin_.path() + "/sbatch.args; echo 'Submitted batch job 8'");
  struct Case {
    const char* body;
    const char* options;  // before the script's path
  } cases[] = {
      {R"({"num_nodes": 1})", "--exclusive=user "},
      {R"({"num_nodes": 1, "partition": "debug", "qos": "high", "exclusive": false})",
       "--partition=debug --qos=high --exclusive=user "},
      {R"({"num_nodes": 1, "shared_nodes": true})", ""},
      {R"({"num_nodes": 1, "account": "mine", "cpus_per_task": 2, "exclusive": true})",
       "--account=mine --cpus-per-task=2 --exclusive "},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Call("POST", c.body).first, 200) << c.body;
    std::string args = testutil::ReadTestFile(bin_ / "sbatch.args");
    // The script lies under the home directory, so the text before the first mention of that path
    // is the options with their trailing blank. The default --signal line is not among them: it
    // stands only in the script. For shared nodes nothing is left before the path.
    EXPECT_EQ(args.substr(0, args.find(home_.path())), c.options) << c.body;
    // Without this the next row's POST would be refused with 409.
    ASSERT_EQ(Call("DELETE").first, 200);
  }
}

// A stack without a job ID could be neither watched nor cancelled.
TEST_F(SpinEndpoint, ReplyWithoutJobIDIsAFailure) {
  // The command exits with 0, so success is judged by the reply text and not by the exit status
  // alone.
  StartServer("echo 'queued somewhere'");
  auto [s, b] = Call("POST", R"({"num_nodes": 1})");
  EXPECT_EQ(s, 500);
  // The key is left out, not sent as an empty string that a client could take for an ID.
  EXPECT_FALSE(b.contains("job_id"));
  EXPECT_EQ(b["message"], "Failed to submit job: sbatch printed no job ID: queued somewhere");
  // No stack was recorded, so there is nothing to show or to cancel.
  EXPECT_EQ(Call("GET").first, 404);
  EXPECT_EQ(Call("DELETE").first, 404);
}

TEST_F(SpinEndpoint, ToolFailures) {
  StartServer("echo 'sbatch: error: invalid partition' >&2; exit 1",
              "echo 'scancel: error: denied' >&2; exit 210");
  auto [s, b] = Call("POST", R"({"num_nodes": 1})");
  EXPECT_EQ(s, 500);
  // sbatch's own reason is what the user needs to mend the request.
  EXPECT_EQ(b["message"],
            "Failed to submit job: command execution failed: exit status 1: "
            "sbatch: error: invalid partition");
  EXPECT_EQ(Call("GET").first, 404);
  // The same text goes to the server's own error output, so an operator sees the reason without
  // the client's reply.
  EXPECT_NE(
      server_->Stderr().find("✗ Failed to submit job: command execution failed: exit status 1: "
                             "sbatch: error: invalid partition"),
      std::string::npos);
}

TEST_F(SpinEndpoint, FailedCancelKeepsTheJobForARetry) {
  StartServer("echo 'Submitted batch job 31'", "exit 210");
  ASSERT_EQ(Call("POST", R"({"num_nodes": 1})").first, 200);
  // The second round shows that the first failure changed nothing: the job is still known, and
  // scancel is called again with the same ID. Had the stack been dropped, the second DELETE would
  // give 404 and the job could no longer be cancelled here.
  for (int i = 0; i < 2; ++i) {
    auto [s, b] = Call("DELETE");
    EXPECT_EQ(s, 500);
    EXPECT_EQ(b["message"], "Failed to cancel job: command execution failed: exit status 210");
  }
  EXPECT_EQ(testutil::ReadTestFile(bin_ / "scancel.calls"), "31\n31\n");
  // After two failed attempts the stack is still the current one.
  EXPECT_EQ(Call("GET").first, 200);
}

TEST_F(SpinEndpoint, ConcurrentSpinUpsNeverLoseAJob) {
  // Slow submissions widen the window in which two requests could interleave.
  StartServer("sleep 0.2; echo \"Submitted batch job $(wc -l < " + bin_.path() +
              "/sbatch.calls)\"");
  // Six threads, each with a client of its own, so the requests do not queue up behind one
  // connection.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    // The lambda refers to ok and to the fixture, which stay alive because all threads are joined
    // before the test goes on.
    threads.emplace_back([&] {
      auto cli = server_->Client();
      auto r = cli->Post("/api/spin", server_->Auth(), R"({"num_nodes": 1})", "application/json");
      if (r && r->status == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  // Exactly one job is ever submitted; the others are refused while it waits.
  EXPECT_EQ(ok.load(), 1);
  // One accepted request alone would not prove this: a second job could have been submitted and
  // then reported as refused. The log counts the submissions themselves.
  EXPECT_EQ(Calls("sbatch.calls"), 1);
  auto [g, gb] = Call("GET");
  ASSERT_EQ(g, 200);
  EXPECT_EQ(gb["job_id"], "1");
  // The reply and the stored state must name the same job, the one that sbatch numbered 1.
  EXPECT_EQ(gb["state"]["job_id"], "1");
}

// A home an older version left open is closed at start-up, each change named
// in a warning; the job script is private and sbatch, so the job too, runs
// with a umask that keeps what it creates private.
TEST_F(SpinEndpoint, StartAndSpinKeepTheHomePrivate) {
  const std::string c = home_ / ".corvane";
  std::vector<std::string> loosened;
  // The empty entry is .corvane itself and has to come first, since the others are made inside it.
  // The chmod after mkdir is needed because the umask narrows the mode: under 077 a request for
  // 0755 gives 0700, and there would be nothing to close.
  for (const char* dir : {"", "/config", "/logs", "/tmp"}) {
    ASSERT_EQ(::mkdir((c + dir).c_str(), 0755), 0) << dir;
    ::chmod((c + dir).c_str(), 0755);
    loosened.push_back(c + dir);
  }
  for (const char* file : {"/config/Caddyfile", "/config/proxy_secret"}) {
    testutil::WriteTestFile(c + file, "x\n", 0644);
    loosened.push_back(c + file);
  }
  StartServer("umask > " + bin_.path() + "/sbatch.umask; echo 'Submitted batch job 5'");
  auto [status, body] = Call("POST", R"({"num_nodes": 1})");
  ASSERT_EQ(status, 200) << body.dump();

  // The script is sbatch's last argument.
  std::string script = testutil::SplitLines(testutil::ReadTestFile(bin_ / "sbatch.calls")).at(0);
  // Takes the text after the last blank of the logged line. This works as long as the temporary
  // home has no blank in its path.
  script = script.substr(script.rfind(' ') + 1);
  // The name after this prefix is left open; the position 0 makes it a test for the start of the
  // path.
  EXPECT_EQ(script.rfind(c + "/tmp/flower_stack_", 0), 0u) << script;
  // Directories keep the search bit and so end at 0700, files at 0600. The script is new, while
  // the other entries were created open above.
  const std::pair<std::string, int> modes[] = {
      {c, 0700},          {c + "/config", 0700},           {c + "/logs", 0700},
      {c + "/tmp", 0700}, {c + "/config/Caddyfile", 0600}, {c + "/config/proxy_secret", 0600},
      {script, 0600},
  };
  for (const auto& [path, mode] : modes) EXPECT_EQ(testutil::FileMode(path), mode) << path;
  EXPECT_EQ(testutil::ReadTestFile(bin_ / "sbatch.umask"), "0077\n");

  const std::string out = server_->Stdout();
  // The line breaks on both sides make this match a whole line, one for each path that was open. A
  // single summary for all of them would not pass.
  for (const auto& path : loosened) {
    EXPECT_NE(out.find("\n⚠ " + path + " was open to other users; now only you can access it\n"),
              std::string::npos)
        << path << "\n"
        << out;
  }
}

TEST(HostOrAddress, EdgesOfNamesAndAddresses) {
  // A label may have 63 bytes, so this one is at the limit and one more letter takes it over.
  const std::string label63(63, 'a');
  // Three labels of 63 and a last one of `last` bytes.
  auto longName = [&](size_t last) {
    // Three labels with their dots take 3 × 64 = 192 bytes. A last label of 61 gives 253 and is
    // accepted, one of 62 gives 254 and is not.
    return label63 + "." + label63 + "." + label63 + "." + std::string(last, 'z');
  };
  // Names made only of numbers are not taken as host names, so 1.2.3 fails as an incomplete
  // address. Brackets are allowed once, as a pair and around IPv6. The last row is built with an
  // explicit length of 10, so the zero byte and the x after it are part of the string; a check
  // that stopped at the zero byte would accept it.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"10.213.0.12", true},
      {"::ffff:10.0.0.1", true},
      {"[::1]", true},
      {"node-1.Cluster.example", true},
      {label63 + ".b", true},
      {label63 + "a.b", false},
      {longName(61), true},
      {longName(62), false},  // 253 bytes in all at most
      {"node.", false},
      {"node..x", false},
      {"node-", false},
      {"1.2.3", false},
      {"01.2.3.4", false},
      {"under_score", false},
      {"[::1", false},
      {"[[::1]]", false},
      {std::string("10.0.0.1\0x", 10), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHostOrAddress(c.text), c.ok) << c.text;
}

// A node's IP is checked before anything is stored; a refusal is logged with
// the peer's text escaped, so it cannot forge a line of the log.
TEST_F(SpinEndpoint, RegistrationTakesOnlyAnAddressOrAHostName) {
  StartServer("echo 'Submitted batch job 8'");
  ASSERT_EQ(Call("POST", R"({"num_nodes": 3})").first, 200);
  testutil::WriteStandInStackCA(home_.path(), "8");
  // Holds a newline, which would start a log line of its own, and an escape sequence that clears a
  // terminal.
  const std::string forged = "a\nimport /etc\x1b[2J";
  struct Case {
    std::string ip;
    int status;
  } cases[] = {
      // Addresses this test cannot send from pass the syntax and meet the
      // check of the sender (403).
      {"127.0.0.7", 200},       {"fd00::7", 403},    {"[fd00::8]", 403},
      {"localhost", 200},       {forged, 400},       {"10.0.0.1:9092", 400},
      {"[fd00::1]:9092", 400},  {"node5:9092", 400}, {"", 400},
      {"node 6", 400},          {"256.1.1.1", 400},  {"fe80::1%eth0", 400},
      {"http://10.0.0.1", 400}, {"[10.0.0.1]", 400},
  };
  for (const auto& c : cases) {
    for (const std::string role : {"client", "server"}) {
      SCOPED_TRACE(role + " " + nlohmann::json(c.ip).dump());
      // The snapshot is taken before each request, because accepted rows change the state and the
      // refused ones must leave it as they found it.
      const nlohmann::json before = Call("GET").second["state"];
      nlohmann::json req = {{"ip", c.ip}};
      // A server also has to name its ports. They are valid here, so a 400 can come only from the
      // address.
      if (role == "server") {
        req.update({{"server_app_io_api_port", 9093},
                    {"fleet_api_port", 9093},
                    {"control_api_port", 9093}});
      }
      auto r = Register(role, req, c.ip == "127.0.0.7" ? c.ip : "127.0.0.1");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status) << r->body;
      const nlohmann::json after = Call("GET").second["state"];
      // A refusal by syntax or by sender leaves the state untouched. An accepted client is stored
      // under client- and its address, such as client-127.0.0.7. An accepted server takes the
      // single server place, so the localhost row replaces the one before it.
      if (c.status == 400) {
        EXPECT_EQ(r->body, "{\"error\":\"Invalid request\"}\n");
        EXPECT_EQ(after, before);
      } else if (c.status == 403) {
        EXPECT_EQ(after, before);
      } else if (role == "client") {
        EXPECT_EQ(after["client_nodes"]["client-" + c.ip]["ip"], c.ip);
      } else {
        EXPECT_EQ(after["server_node"]["ip"], c.ip);
      }
    }
  }
  // A body without an ip is refused too.
  auto r = cli_->Post("/api/flower/client", server_->Auth(), "{}", "application/json");
  ASSERT_TRUE(r);
  // This request carries the API token but no job credential and still gets 400, so the body is
  // checked first.
  EXPECT_EQ(r->status, 400);

  const std::string out = server_->Stdout();
  for (const std::string role : {"client", "server"}) {
    // The log shows a backslash and an n where the address had a newline, and the same spelling
    // for the escape byte, all on one line.
    EXPECT_NE(out.find("\n⚠ Refused " + role +
                       " registration: \"a\\nimport /etc\\x1b[2J\" is no IP address or host "
                       "name\n"),
              std::string::npos)
        << out;
  }
  // The check above finds the escaped line; this one makes sure that the raw text did not get into
  // the log as well.
  for (const auto& line : testutil::SplitLines(out)) {
    EXPECT_NE(line.rfind("import", 0), 0u) << "a request forged a log line: " << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  }
}

// A heartbeat is let in as a registration is: the API token, the job's
// credential, sent from the node it names, one the job has; then it moves
// its node and the stack, and the job watch notices a node gone quiet.
TEST_F(SpinEndpoint, HeartbeatsAreAdmittedLikeRegistrationsAndMoveTheStack) {
  // The job watch looks every 100 ms and takes a node for lost after 2500 ms without a heartbeat.
  // That keeps the wait at the end of the test short.
  StartServer("echo 'Submitted batch job 8'", "exit 0",
              {{"CORVANE_JOB_POLL_MS", "100"}, {"CORVANE_NODE_LOST_MS", "2500"}});
  ASSERT_EQ(Call("POST", R"({"num_nodes": 1})").first, 200);
  testutil::WriteStandInStackCA(home_.path(), "8");
  auto reg = Register("server",
                      {{"ip", "127.0.0.5"},
                       {"server_app_io_api_port", 9093},
                       {"fleet_api_port", 9093},
                       {"control_api_port", 9093},
                       {"hostname", "h5"}},
                      "127.0.0.5");
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->status, 200) << reg->body;
  reg = Register("client", {{"ip", "127.0.0.7"}, {"hostname", "h7"}}, "127.0.0.7");
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->status, 200) << reg->body;
  auto state = Call("GET").second["state"];
  EXPECT_EQ(state["server_node"]["hostname"], "h5");
  EXPECT_EQ(state["client_nodes"]["client-127.0.0.7"]["hostname"], "h7");

  enum Auth { kBoth, kTokenOnly, kNothing, kWrongCredential };
  // The body that is accepted. The rows with a wrong body start from it and change one field, so a
  // refusal can have only that cause.
  const nlohmann::json ready = {
      {"role", "client"}, {"ip", "127.0.0.7"}, {"hostname", "h7"}, {"state", "ready"}};
  // Works on a copy, so ready itself stays as it is for the rows and heartbeats that follow.
  auto with = [&ready](const char* key, const char* value) {
    nlohmann::json b = ready;
    b[key] = value;
    return b;
  };
  struct Case {
    const char* name;
    nlohmann::json body;
    std::string source;
    Auth auth;
    int status;
  };
  // The statuses tell the causes apart: 401 for a missing API token, 403 for a wrong credential or
  // sender, 404 for a node of the job that has not registered, and 400 for a malformed body. The
  // last row is accepted and shows that the setup of the others was sound.
  const std::vector<Case> cases = {
      {"no API token", ready, "127.0.0.7", kNothing, 401},
      {"no job credential", ready, "127.0.0.7", kTokenOnly, 403},
      {"another credential", ready, "127.0.0.7", kWrongCredential, 403},
      {"an address outside the job", with("ip", "127.0.0.9"), "127.0.0.9", kBoth, 403},
      {"sent from another of the job's nodes", ready, "127.0.0.5", kBoth, 403},
      {"a node of the job that never registered", with("ip", "127.0.0.1"), "127.0.0.1", kBoth, 404},
      {"no such state", with("state", "sleeping"), "127.0.0.7", kBoth, 400},
      {"no such role", with("role", "worker"), "127.0.0.7", kBoth, 400},
      {"a host name that is a path", with("hostname", "../h7"), "127.0.0.7", kBoth, 400},
      {"from the node itself", ready, "127.0.0.7", kBoth, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers headers;
    // The wrong credential is sent together with a valid API token, so that row gets past the
    // token check and fails on the credential.
    if (c.auth != kNothing) headers = server_->Auth();
    if (c.auth == kBoth) headers = testutil::WithJobCredential(home_.path(), headers);
    if (c.auth == kWrongCredential)
      headers.emplace(api::kJobCredentialHeader, std::string(64, 'a'));
    auto cli = server_->Client();
    cli->set_source(c.source);
    auto r = cli->Post("/api/flower/heartbeat", headers, c.body.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    // The client counts as ready from its registration on, and no refused heartbeat may change
    // that, whichever node or state it names.
    EXPECT_EQ(Call("GET").second["state"]["client_nodes"]["client-127.0.0.7"]["status"], "ready");
  }

  // Sends a heartbeat with both credentials from the address in its own body, so the sender check
  // passes. A request without an answer gives 0.
  auto beat = [&](const nlohmann::json& body) {
    auto cli = server_->Client();
    cli->set_source(body["ip"].get<std::string>());
    auto r = cli->Post("/api/flower/heartbeat",
                       testutil::WithJobCredential(home_.path(), server_->Auth()), body.dump(),
                       "application/json");
    return r ? r->status : 0;
  };
  // An exit is reported as a heartbeat too, with the exit code and the last output lines, and both
  // are stored with the node.
  nlohmann::json exited = ready;
  exited["state"] = "exited";
  exited["exit_code"] = 137;
  exited["last_lines"] = {"starting", "Killed"};
  ASSERT_EQ(beat(exited), 200);
  state = Call("GET").second["state"];
  // One client that has exited is enough to make the stack degraded, although its job goes on.
  EXPECT_EQ(state["status"], "degraded");
  EXPECT_EQ(state["completed_nodes"], 1);
  const auto node = state["client_nodes"]["client-127.0.0.7"];
  EXPECT_EQ(node["status"], "exited");
  EXPECT_EQ(node["exit_code"], 137);
  EXPECT_EQ(node["last_lines"], nlohmann::json({"starting", "Killed"}));
  // A change is written to the state file at once.
  auto file = nlohmann::json::parse(testutil::ReadTestFile(home_ / ".corvane/data/stack.json"));
  // Read straight from the file, since the GET above could be answered from memory.
  EXPECT_EQ(file["stacks"][0]["stack"]["status"], "degraded");
  // A degraded stack is still one: a second spin is refused.
  EXPECT_EQ(Call("POST", R"({"num_nodes": 1})").first, 409);

  // The server node, quiet so far, may have been lost meanwhile: both speak.
  ASSERT_EQ(beat({{"role", "server"}, {"ip", "127.0.0.5"}, {"hostname", "h5"}, {"state", "ready"}}),
            200);
  ASSERT_EQ(beat(ready), 200);
  // The client's heartbeat brings it back from exited, and with both nodes ready the stack is
  // running again.
  EXPECT_EQ(Call("GET").second["state"]["status"], "running");

  // Nobody speaks now: the job watch finds both nodes lost.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls until the client is lost, for 10 seconds at most, well beyond the limit of 2.5. If the
  // time runs out, the checks after the loop report the status that was found.
  while (Call("GET").second["state"]["client_nodes"]["client-127.0.0.7"]["status"] != "lost" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  state = Call("GET").second["state"];
  EXPECT_EQ(state["client_nodes"]["client-127.0.0.7"]["status"], "lost");
  EXPECT_EQ(state["status"], "degraded");

  const std::string out = server_->Stdout();
  // These messages come from different stages: the exit, the return to ready, the loss and the
  // refused row for 127.0.0.9. The text on the lost node ends before the duration, which varies
  // from run to run.
  for (const std::string line :
       {"Node client-127.0.0.7 (h7) exited with status 137",
        "Node client-127.0.0.7 (h7) is ready again (was exited)",
        "Flower stack job 8 is running again", "Node client-127.0.0.7 (h7) lost: no heartbeat for",
        "Refused heartbeat of 127.0.0.9"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(Call("DELETE").first, 200) << "a degraded stack is taken down like a running one";
}

}  // namespace
}  // namespace corvane::cmd
