// The node agents' settings and their early failures (the full agents run on
// the cluster in tests/integration).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/environment.h"
#include "agent/flower_args.h"
#include "agent/node_log.h"
#include "api/paths.h"
#include "api/wire.h"
#include "flower/stack_tls.h"
#include "home/paths.h"
#include "testutil.h"
#include "util/http/server.h"
#include "util/process.h"

namespace corvane::cmd {
namespace {

using testutil::RunCorvane;
using testutil::ScopedEnv;

// The node's log is private, and what an exit report quotes of it is its
// last lines, whole, however the file ends.
TEST(NodeLog, PrivateFileAndItsLastLines) {
  testutil::TempDir dir;
  ScopedEnv home("HOME", dir.path());
  auto path = home::NodeLogPath("7", "node2");
  ASSERT_TRUE(path.ok()) << path.message();
  EXPECT_EQ(path.value(), dir.path() + "/.corvane/logs/flower-stack-7/node2.log");
  for (const char* host : {"", ".", "..", "../node2", "node2/x", "node 2"}) {
    EXPECT_FALSE(home::NodeLogPath("7", host).ok()) << host;
  }
  EXPECT_FALSE(home::NodeLogPath("../7", "node2").ok());

  agent::NodeLog log;
  ASSERT_TRUE(log.Open(path.value()).ok());
  EXPECT_EQ(testutil::FileMode(path.value()), 0600);
  EXPECT_EQ(testutil::FileMode(dir.path() + "/.corvane/logs/flower-stack-7"), 0700);
  EXPECT_TRUE(log.LastLines(20, 80).empty());

  const std::string longLine(100000, 'x');  // past the window read from the end
  const struct {
    const char* name;
    std::string text;  // appended
    size_t count, width;
    std::vector<std::string> want;
  } cases[] = {
      {"a line cut by the window is not shown", longLine + "\nfirst\n", 5, 80, {"first"}},
      {"no final newline, a blank line kept",
       "\nsecond\r\nthird",
       5,
       80,
       {"first", "", "second", "third"}},
      {"the last few", "\n", 2, 80, {"second", "third"}},
      {"each cut to its width", "0123456789\n", 1, 4, {"0123"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::write(log.fd(), c.text.data(), c.text.size()), static_cast<ssize_t>(c.text.size()));
    EXPECT_EQ(log.LastLines(c.count, c.width), c.want);
  }
  // The control server's reads of the runs log a line each; they must not
  // hide why the process died.
  const std::string noisy =
      "ImportError: no module x\nINFO : ControlServicer.ListRuns\n"
      "INFO : ControlServicer.ListRuns\n";
  ASSERT_EQ(::write(log.fd(), noisy.data(), noisy.size()), static_cast<ssize_t>(noisy.size()));
  EXPECT_EQ(log.LastLines(2, 80, "ControlServicer.ListRuns"),
            (std::vector<std::string>{"0123456789", "ImportError: no module x"}));
  log.Note("flower-supernode (PID 9) exited with status 1");
  auto last = log.LastLines(1, 200);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_NE(last[0].find(" corvane: flower-supernode (PID 9) exited with status 1"),
            std::string::npos)
      << last[0];
}

// Each flag is followed by its own node's value: a value paired with the
// wrong flag would hand Flower a key as a certificate or the wrong secret.
TEST(FlowerArgs, EachDaemonsWholeCommandLine) {
  agent::Node n;
  n.ip = "10.0.0.7";
  n.listenHost = "127.0.0.1";
  n.port = 9092;
  n.secretFile = "/f/superexec_secret";
  n.server.IP = "10.0.0.1";
  n.server.FleetAPIPort = 9100;
  n.tls = {"/t/ca.crt", "/t/server.crt", "/t/server.key", "/t/loop.crt", "/t/loop.key"};
  n.nodeKey = "/f/supernode_key";
  using Args = std::vector<std::string>;
  struct Case {
    const char* name;
    Args got, want;
  } cases[] = {
      {"superlink", agent::SuperlinkArgs(n),
       Args{"--ssl-certfile", "/t/server.crt", "--ssl-keyfile", "/t/server.key",
            "--ssl-ca-certfile", "/t/ca.crt", "--enable-supernode-auth", "--isolation", "process",
            "--host", "127.0.0.1", "--port", "9092", "--superexec-auth-secret-file",
            "/f/superexec_secret"}},
      {"supernode", agent::SupernodeArgs(n),
       Args{"--root-certificates", "/t/ca.crt", "--auth-supernode-private-key", "/f/supernode_key",
            "--superlink=10.0.0.1:9100", "--isolation", "process", "--host", "127.0.0.1", "--port",
            "9092", "--ssl-certfile", "/t/loop.crt", "--ssl-keyfile", "/t/loop.key",
            "--ssl-ca-certfile", "/t/ca.crt", "--superexec-auth-secret-file",
            "/f/superexec_secret"}},
      {"serverapp superexec", agent::ServerAppExecArgs(n),
       Args{"--root-certificates", "/t/ca.crt", "--plugin-type=serverapp",
            "--runtime-api-address=127.0.0.1:9092", "--superexec-auth-secret-file",
            "/f/superexec_secret"}},
      {"clientapp superexec", agent::ClientAppExecArgs(n),
       Args{"--root-certificates", "/t/ca.crt", "--plugin-type=clientapp",
            "--runtime-api-address=127.0.0.1:9092", "--superexec-auth-secret-file",
            "/f/superexec_secret"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Agents, NeedTheControlServerURL) {
  for (const char* agent : {"flowerserver", "flowerclient"}) {
    auto r = RunCorvane({agent}, {.env = {{"CORVANE_API_SERVER", std::nullopt}}});
    EXPECT_EQ(r.exit_code, 1) << agent;
    std::string first = std::string(agent) == "flowerserver"
                            ? "ℹ Starting Flower server stack...\n"
                            : "ℹ Starting Flower client stack...\n";
    EXPECT_EQ(r.out, first) << agent;
    EXPECT_EQ(r.err, "✗ CORVANE_API_SERVER environment variable not set\n") << agent;
  }
}

// A stand-in control server for a client agent: its long-poll answers at
// once with a ready server node.
class ReadyServerNode {
 public:
  // Its front, on 127.0.0.1 with a certificate of a stack CA of its own,
  // takes every SuperNode key.
  ReadyServerNode() {
    auto tls = flower::MakeStackTLS(dir_ / "tls", "127.0.0.1", "openssl", dir_.path());
    if (!tls.ok()) return;
    ca_file_ = tls->caFile;
    front_.Handle("/v1/control/register-node", [](const http::Request&, http::Response& res) {
      res.SetContent(std::string("\x08\x01", 2), "application/protobuf");
    });
    if (!front_.UseTLS(tls->certFile, tls->keyFile).ok()) return;
    auto frontPort = front_.Bind("127.0.0.1:0");
    if (!frontPort.ok()) return;
    front_thread_ = std::thread([this] { (void)front_.Serve(); });
    server_.Handle(api::paths::kFlowerServer,
                   [port = frontPort.value()](const http::Request&, http::Response& res) {
                     api::FlowerServerNode node;
                     node.NodeID = "server-127.0.0.1";
                     node.IP = "127.0.0.1";
                     node.ServerAppIOAPIPort = node.FleetAPIPort = node.ControlAPIPort = port;
                     node.Status = "ready";
                     node.StartedAt = Timestamp::Now();
                     http::WriteJSON(res, 200, node.ToJSON());
                   });
    auto bound = server_.Bind("127.0.0.1:0");
    port_ = bound.ok() ? bound.value() : 0;
    if (port_ > 0) thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~ReadyServerNode() {
    server_.Stop();
    front_.Stop();
    if (thread_.joinable()) thread_.join();
    if (front_thread_.joinable()) front_thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  int port() const { return port_; }
  // The stack's CA, as its server node leaves it for the clients.
  const std::string& caFile() const { return ca_file_; }

 private:
  testutil::TempDir dir_;
  std::string ca_file_;
  http::Server server_, front_;
  int port_ = 0;
  std::thread thread_, front_thread_;
};

// Start-up failures a real Flower cannot be made to show on demand, for
// both agents: each is one clear line, and no daemon the agent started
// outlives it.
TEST(Agents, StartFailures) {
  const int port = testutil::FreePort();
  struct Agent {
    const char* command;
    const char* daemon;
    const char* portVariable;
  };
  const Agent server{"flowerserver", "flower-superlink", "FLOWER_CONTROL_API_PORT"};
  const Agent client{"flowerclient", "flower-supernode", "FLOWER_CLIENT_APP_IO_API_PORT"};
  struct Case {
    std::string name;
    const Agent* agent;
    std::optional<std::string> daemon;  // stand-in script; nullopt: none installed
    bool holdPort;                      // something listens there already
    bool caddy;                         // a Caddy for the server's front is installed
    std::string err;                    // the whole error line
    bool credential = true;             // the job script named the job's credential file
  };
  std::vector<Case> cases = {
      // Nothing is started for a node that could never register.
      {"no job credential", &server, "#!/bin/sh\nexec sleep 29.5\n", false, true,
       "✗ No job credential: CORVANE_JOB_CREDENTIAL_FILE environment variable not set\n", false},
      {"no Caddy for the front", &server, "#!/bin/sh\nexec sleep 29.5\n", false, false,
       "✗ Failed to prepare the front: failed to ask Caddy its version: "},
  };
  // Every agent's daemon must be seen to listen, on its own port.
  for (const Agent* a : {&server, &client}) {
    const std::string d = a->daemon;
    const std::string prefix = std::string(a->command) + ": ";
    cases.push_back({prefix + "no Flower environment", a, std::nullopt, false, true,
                     fmt::format("✗ Failed to start {}: ", d)});
    cases.push_back({prefix + "port held", a, "#!/bin/sh\nexit 0\n", true, true,
                     fmt::format("✗ Port {0} on 127.0.0.1 is taken before {1} started: bind "
                                 "127.0.0.1:{0}: Address already in use\n",
                                 port, d)});
    cases.push_back({prefix + "daemon dies", a, "#!/bin/sh\nexit 3\n", false, true,
                     fmt::format("✗ {0} never became ready: {0} exited (status 3) before it "
                                 "listened on 127.0.0.1:{1}\n",
                                 d, port)});
    cases.push_back({prefix + "port never opens", a, "#!/bin/sh\nexec sleep 29.5\n", false, true,
                     fmt::format("✗ {0} never became ready: {0} did not listen on 127.0.0.1:{1} "
                                 "within 1 s\n",
                                 d, port)});
    // Something else takes the port after the agent's check: it accepts,
    // but it is no child of the agent, so it is never taken for Flower.
    cases.push_back(
        {prefix + "port stolen", a,
         fmt::format("#!/bin/sh\nsetsid -f python3 -c 'import socket,time\n"
                     "s=socket.socket(); s.bind((\"127.0.0.1\", {}))\n"
                     "s.listen(); time.sleep(29.5)'\nexec sleep 29.5\n",
                     port),
         false, true,
         fmt::format("✗ {0} never became ready: 127.0.0.1:{1} is held by another process (uid "
                     "{2}), not by {0}\n",
                     d, port, ::getuid())});
  }
  CORVANE_REQUIRE(process::LookPath("openssl").ok(), "openssl missing");
  ReadyServerNode control;
  ASSERT_GT(control.port(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir home;
    const std::string bin = home.path() + "/.corvane/venv/flowerai-env/bin/";
    if (c.daemon) testutil::WriteExecutable(bin + c.agent->daemon, *c.daemon);
    const bool isClient = c.agent == &client;
    if (isClient) {
      // What a client joins before its daemon starts: the CA its server
      // node made; the server node's front takes its SuperNode key.
      testutil::WriteTestFile(flower::StackTLSFiles(home::StackTLSDirPath(home.path(), "7")).caFile,
                              testutil::ReadTestFile(control.caFile()), 0600);
    } else if (c.caddy) {
      // Debian's Caddy stands in for the one `corvane init` builds.
      CORVANE_REQUIRE(::access("/usr/bin/caddy", X_OK) == 0, "no /usr/bin/caddy");
      testutil::WriteExecutable(home.path() + "/.corvane/bin/caddy",
                                "#!/bin/sh\nexec /usr/bin/caddy \"$@\"\n");
    }
    int held = -1;
    if (c.holdPort) {
      held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(::listen(held, 1), 0);
    }
    const std::string credential = home.path() + "/.corvane/tmp/jobs/k/credential";
    testutil::WriteTestFile(credential, std::string(64, 'c') + "\n", 0600);
    const auto start = std::chrono::steady_clock::now();
    auto r = RunCorvane(
        {c.agent->command},
        {.env = {{"HOME", home.path()},
                 {"SLURM_JOB_ID", "7"},
                 {"CORVANE_API_SERVER", isClient ? control.url() : "https://127.0.0.1:1"},
                 {"CORVANE_ALLOW_HTTP", "1"},
                 {"CORVANE_JOB_CREDENTIAL_FILE",
                  c.credential ? std::optional<std::string>(credential) : std::nullopt},
                 {c.agent->portVariable, std::to_string(port)},
                 {"CORVANE_FLOWER_READY_TIMEOUT", "1"}}});
    const auto took = std::chrono::steady_clock::now() - start;
    if (held >= 0) ::close(held);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_LT(took, std::chrono::seconds(10));
    // The stand-in that never opened its port was stopped with the agent.
    EXPECT_NE(::system("pgrep -fx 'sleep 29.5' >/dev/null"), 0);
    (void)::system("pkill -f 'time.sleep.29.5'");
  }
}

// A port from the job's environment is checked before anything is made or
// started on the node.
TEST(Agents, RefuseAPortThatIsNone) {
  for (const char* value : {"0", "-1", "70000", "9094x"}) {
    testutil::TempDir home;
    auto r = RunCorvane({"flowerserver"}, {.env = {{"HOME", home.path()},
                                                   {"CORVANE_API_SERVER", "https://127.0.0.1:1"},
                                                   {"FLOWER_CONTROL_API_PORT", value}}});
    EXPECT_EQ(r.exit_code, 1) << value;
    EXPECT_EQ(r.err, fmt::format("✗ No port for flower-superlink: FLOWER_CONTROL_API_PORT=\"{}\" "
                                 "is no port (1-65535)\n",
                                 value));
    EXPECT_FALSE(std::filesystem::exists(home.path() + "/.corvane/tmp")) << value;
  }
}

}  // namespace
}  // namespace corvane::cmd
