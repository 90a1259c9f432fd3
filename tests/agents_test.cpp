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
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/environment.h"
#include "agent/flower_args.h"
#include "testutil.h"

namespace corvane::cmd {
namespace {

using testutil::RunCorvane;
using testutil::ScopedEnv;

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

// Start-up failures a real Flower cannot be made to show on demand: each
// is one clear line, and no daemon the agent started outlives it.
TEST(Agents, ServerStartFailures) {
  const int port = testutil::FreePort();
  struct Case {
    std::string name;
    std::optional<std::string> superlink;  // stand-in script; nullopt: none installed
    bool holdPort;                         // something listens there already
    bool caddy;                            // a Caddy for the front is installed
    std::string err;                       // the whole error line
    bool credential = true;                // the job script named the job's credential file
  } cases[] = {
      // Nothing is started for a node that could never register.
      {"no job credential", "#!/bin/sh\nexec sleep 29.5\n", false, true,
       "✗ No job credential: CORVANE_JOB_CREDENTIAL_FILE environment variable not set\n", false},
      {"no Flower environment", std::nullopt, false, true, "✗ Failed to start flower-superlink: "},
      {"no Caddy for the front", "#!/bin/sh\nexec sleep 29.5\n", false, false,
       "✗ Failed to prepare the front: failed to ask Caddy its version: "},
      {"port held", "#!/bin/sh\nexit 0\n", true, true,
       fmt::format("✗ Port {0} on 127.0.0.1 is taken before flower-superlink started: bind "
                   "127.0.0.1:{0}: Address already in use\n",
                   port)},
      {"daemon dies", "#!/bin/sh\nexit 3\n", false, true,
       fmt::format("✗ flower-superlink never became ready: flower-superlink exited (status 3) "
                   "before it listened on 127.0.0.1:{}\n",
                   port)},
      {"port never opens", "#!/bin/sh\nexec sleep 29.5\n", false, true,
       fmt::format("✗ flower-superlink never became ready: flower-superlink did not listen on "
                   "127.0.0.1:{} within 1 s\n",
                   port)},
      // Something else takes the port after the agent's check: it accepts,
      // but it is no child of the agent, so it is never taken for Flower.
      {"port stolen",
       fmt::format("#!/bin/sh\nsetsid -f python3 -c 'import socket,time\n"
                   "s=socket.socket(); s.bind((\"127.0.0.1\", {}))\n"
                   "s.listen(); time.sleep(29.5)'\nexec sleep 29.5\n",
                   port),
       false, true,
       fmt::format("✗ flower-superlink never became ready: 127.0.0.1:{} is held by another "
                   "process (uid {}), not by flower-superlink\n",
                   port, ::getuid())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir home;
    const std::string bin = home.path() + "/.corvane/venv/flowerai-env/bin/";
    if (c.superlink) testutil::WriteExecutable(bin + "flower-superlink", *c.superlink);
    if (c.caddy) {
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
    auto r =
        RunCorvane({"flowerserver"},
                   {.env = {{"HOME", home.path()},
                            {"CORVANE_API_SERVER", "https://127.0.0.1:1"},
                            {"CORVANE_JOB_CREDENTIAL_FILE",
                             c.credential ? std::optional<std::string>(credential) : std::nullopt},
                            {"FLOWER_CONTROL_API_PORT", std::to_string(port)},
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
