// The corvane binary's command line and the `start` banner, run as a child.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "slurm/client.h"
#include "testutil.h"

namespace corvane {
namespace {

using testutil::RunCorvane;
using testutil::RunOptions;
using testutil::RunResult;
using testutil::SplitLines;
using testutil::TempDir;

const std::string kInfo = "\xE2\x84\xB9 ";
const std::string kSuccess = "\xE2\x9C\x93 ";
const std::string kWarn = "\xE2\x9A\xA0 ";
const std::string kFail = "\xE2\x9C\x97 ";
const std::string kToken = "cli-test-token-0123456789abcdefghijkl";

std::string Describe(const RunResult& r) {
  return "exit " + std::to_string(r.exit_code) + (r.timed_out ? " (timed out)" : "") +
         "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

std::string LastLine(const std::string& text) {
  auto lines = SplitLines(text);
  return lines.empty() ? "" : lines.back();
}

// Occupies 0.0.0.0 at a free port, so that `corvane start --port <it>` prints
// its banner and then fails to listen instead of serving on all interfaces.
// (The default port is read from --help; no test takes 8080 from the user.)
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      ::listen(fd_, 1);
      port_ = ntohs(addr.sin_port);
    }
  }
  std::string port() const { return std::to_string(port_); }
  ~PortHolder() { ::close(fd_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Cli, NoArgumentsPrintsRootHelp) {
  RunResult r = RunCorvane({});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      r.out.rfind("Corvane is a CLI tool for managing Flower-AI federated learning stacks on SLURM "
                  "clusters.\nIt provides simple commands to initialize environments, start API "
                  "servers, and orchestrate\ndistributed Flower deployments across compute nodes.",
                  0),
      0u)
      << r.out;
  for (const char* line :
       {"flowerclient", "Start Flower client stack (supernode + superexec)", "flowerserver",
        "Start Flower server stack (superlink + superexec)", "init",
        "Initialize Corvane environment", "start", "Start Corvane HTTP server", "version",
        "Print the version information"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
}

TEST(Cli, VersionPrintsThreeLinesAndIgnoresExtraWords) {
  RunResult plain = RunCorvane({"version"});
  RunResult extra = RunCorvane({"version", "extra"});
  ASSERT_EQ(plain.exit_code, 0) << Describe(plain);
  ASSERT_EQ(extra.exit_code, 0) << Describe(extra);
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(plain.out, extra.out);
  EXPECT_TRUE(std::regex_match(
      plain.out, std::regex("Corvane [^\n]+\nCommit: [^\n]+\n"
                            "Built: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\n")))
      << plain.out;
}

TEST(Cli, ParserErrorsExitOneWithPlainLastLine) {
  struct Case {
    std::vector<std::string> args;
    std::string mentioned;  // the offending word appears in the error
  };
  const std::vector<Case> cases = {
      {{"nosuch"}, "nosuch"},
      {{"start", "--nosuch"}, "--nosuch"},
      {{"version", "--nosuch"}, "--nosuch"},
      {{"start", "--port"}, "--port"},
  };
  // Should the parser wrongly accept a flag, `start` must not serve from the
  // real home directory: isolate it and point it at a port that is taken.
  TempDir home, emptybin;
  PortHolder hold;
  RunOptions opt;
  opt.env = {{"HOME", home.path()}, {"PATH", emptybin.path()}, {"CORVANE_API_TOKEN", kToken}};
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    if (args.size() == 2 && args[0] == "start" && args[1] != "--port") {
      args.insert(args.begin() + 1, {"--port", hold.port()});
    }
    RunResult r = RunCorvane(args, opt);
    std::string name = c.args.back();
    EXPECT_EQ(r.exit_code, 1) << name << "\n" << Describe(r);
    // The action never ran: no banner.
    EXPECT_EQ(r.out.find("Starting Corvane HTTP server"), std::string::npos) << name;
    auto lines = SplitLines(r.err);
    ASSERT_GE(lines.size(), 2u) << name << "\n" << Describe(r);
    const std::string& last = lines.back();
    EXPECT_NE(last.find(c.mentioned), std::string::npos) << name << "\n" << r.err;
    EXPECT_NE(last.rfind(kFail, 0), 0u) << "last line must have no prefix: " << last;
    EXPECT_NE(last.rfind("Error", 0), 0u) << "last line must be the bare message: " << last;
  }
}

TEST(Cli, StartHelpShowsLongDescriptionAndFlagDefaults) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"start", "--help"}, {"start", "-h"}, {"help", "start"}}) {
    RunResult r = RunCorvane(args);
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_EQ(r.out.rfind("Start the Corvane HTTP REST API server.\n", 0), 0u) << r.out;
    for (const char* text :
         {"  - GET  /api/flower/server     - Get server info (for clients to connect)",
          "The server runs in the foreground and can be stopped with Ctrl+C.", "--port",
          "Server port", "8080", "--host", "Server host", "0.0.0.0"}) {
      EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    }
    EXPECT_EQ(r.out.find("Starting Corvane HTTP server"), std::string::npos);
  }
}

// ---- start banner -------------------------------------------------------------

std::vector<std::string> BannerTail(const std::string& addr, const std::string& home) {
  return {
      kSuccess + "Server ready at https://" + addr,
      kInfo + "Certificate authority (pinned by clients): " + home + "/.corvane/config/tls/ca.crt",
      kInfo + "Status page: https://" + addr + "/ (asks for the API token once)",
      kInfo,
      "Available endpoints:",
      kInfo + "  GET  /health                - Health check",
      kInfo + "  GET  /api/monitoring        - Get stack and cluster status",
      kInfo + "  POST /api/spin              - Spin up Flower-AI stack",
      kInfo + "  GET  /api/spin              - Get current stack status",
      kInfo + "  DELETE /api/spin            - Tear down Flower-AI stack",
      kInfo + "  GET  /api/logs              - The current job's output",
      kInfo + "  GET  /metrics               - Prometheus metrics",
      kInfo + "  GET  /                      - Status page",
      kInfo,
      "Press Ctrl+C to stop the server"};
}

TEST(StartBanner, DefaultHostWithoutSlurmOrCaddyThenListenerFails) {
  TempDir home, emptybin;
  PortHolder hold;
  RunOptions opt;
  opt.env = {{"HOME", home.path()}, {"PATH", emptybin.path()}, {"CORVANE_API_TOKEN", kToken}};
  RunResult r = RunCorvane({"start", "--port", hold.port()}, opt);
  ASSERT_EQ(r.exit_code, 1) << Describe(r);

  std::vector<std::string> expected = {
      kInfo + "Starting Corvane HTTP server...",
      kInfo + "Host: 0.0.0.0",
      kInfo + "Port: " + hold.port(),
      kSuccess + "Made the login node's CA and certificate in " + home.path() +
          "/.corvane/config/tls",
      kInfo + "Starting Caddy reverse proxy...",
      kWarn + "Caddy not found - reverse proxy will not be available",
      kInfo + "Run 'corvane init' to install Caddy",
      kWarn + "SLURM not detected - some features may not work",
  };
  for (auto& l : BannerTail("0.0.0.0:" + hold.port(), home.path())) expected.push_back(l);
  EXPECT_EQ(SplitLines(r.out), expected) << Describe(r);
  EXPECT_EQ(r.out.find("sinfo"), std::string::npos) << "missing tools must not be listed";
  EXPECT_EQ(LastLine(r.err).rfind(kFail + "Server failed to start: ", 0), 0u) << Describe(r);
}

TEST(StartBanner, AllSlurmToolsOnPath) {
  TempDir home, bin;
  for (const char* tool : slurm::kSlurmTools) {
    testutil::WriteExecutable(bin / tool, "#!/bin/sh\nexit 0\n");
  }
  PortHolder hold;
  RunOptions opt;
  opt.env = {{"HOME", home.path()}, {"PATH", bin.path()}, {"CORVANE_API_TOKEN", kToken}};
  RunResult r = RunCorvane({"start", "--port", hold.port()}, opt);
  ASSERT_EQ(r.exit_code, 1) << Describe(r);
  auto lines = SplitLines(r.out);
  ASSERT_GE(lines.size(), 10u) << r.out;
  EXPECT_EQ(lines[7], kSuccess + "All SLURM commands are available") << r.out;
  EXPECT_EQ(lines[8], kSuccess + "SLURM cluster detected") << r.out;
  EXPECT_EQ(lines[9], kSuccess + "Server ready at https://0.0.0.0:" + hold.port()) << r.out;
}

// Two servers for one home would each believe the stack is theirs; the
// second refuses before it touches anything, whatever its port.
TEST(StartBanner, OneServerPerHome) {
  TempDir home, emptybin;
  std::string why;
  testutil::ServerProcess::Options sopt;
  sopt.home = home.path();
  auto first = testutil::ServerProcess::Start(sopt, &why);
  ASSERT_NE(first, nullptr) << why;
  RunOptions opt;
  opt.env = {{"HOME", home.path()}, {"PATH", emptybin.path()}, {"CORVANE_API_TOKEN", kToken}};
  RunResult r = RunCorvane({"start", "--host", "127.0.0.1", "--port", "0"}, opt);
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_NE(r.err.find(kFail + "Another corvane start is already running for " + home.path() +
                       "/.corvane"),
            std::string::npos)
      << Describe(r);
  EXPECT_EQ(r.out.find("Server ready"), std::string::npos) << Describe(r);
  auto res = first->Client()->Get("/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Listener failures come after the whole banner, as a Fatal line.
TEST(StartBanner, UnusableListenAddressIsFatalAfterBanner) {
  TempDir home, emptybin;
  std::string why;
  testutil::ServerProcess::Options sopt;
  sopt.home = home.path();
  auto first = testutil::ServerProcess::Start(sopt, &why);
  ASSERT_NE(first, nullptr) << why;
  const std::string busy_port = std::to_string(first->port());

  struct Case {
    std::string host, port;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", busy_port},  // a second server on the same port
      {"::1", "8080"},           // "::1:8080" is no valid listen address
      {"127.0.0.1", "notaport"},
  };
  TempDir otherHome;  // one home has one server: see OneServerPerHome
  for (const auto& c : cases) {
    RunOptions opt;
    opt.merge_stderr = true;  // to see the order of banner and failure
    opt.env = {
        {"HOME", otherHome.path()}, {"PATH", emptybin.path()}, {"CORVANE_API_TOKEN", kToken}};
    RunResult r = RunCorvane({"start", "--host", c.host, "--port", c.port}, opt);
    std::string addr = c.host + ":" + c.port;
    EXPECT_EQ(r.exit_code, 1) << addr << "\n" << Describe(r);
    auto lines = SplitLines(r.out);
    ASSERT_GE(lines.size(), 2u) << Describe(r);
    EXPECT_EQ(lines[lines.size() - 2], "Press Ctrl+C to stop the server") << Describe(r);
    EXPECT_EQ(lines.back().rfind(kFail + "Server failed to start: ", 0), 0u) << Describe(r);
    EXPECT_NE(r.out.find(kSuccess + "Server ready at https://" + addr + "\n"), std::string::npos)
        << Describe(r);
  }
  // The first server is unharmed.
  auto res = first->Client()->Get("/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

}  // namespace
}  // namespace corvane
