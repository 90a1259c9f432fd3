#include <signal.h>
#include <sys/stat.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "api/token.h"
#include "cmd/root.h"
#include "home/paths.h"
#include "server/control_server.h"
#include "server/login_proxy.h"
#include "setup/login_tls.h"
#include "setup/private_home.h"
#include "util/env.h"
#include "util/file.h"
#include "util/lockfile.h"
#include "util/port.h"

namespace corvane::cmd {
namespace {

const char* const kStartLong =
    "Start the Corvane HTTP REST API server.\n"
    "This server provides endpoints for managing Flower-AI stacks on SLURM:\n"
    "  - GET  /health                - Health check\n"
    "  - GET  /api/monitoring        - Get comprehensive stack and cluster status\n"
    "  - POST /api/spin              - Spin up Flower-AI stack\n"
    "  - GET  /api/spin              - Get current stack status\n"
    "  - DELETE /api/spin            - Tear down Flower-AI stack\n"
    "\n"
    "Internal coordination endpoints (used by corvane nodes):\n"
    "  - POST /api/flower/server     - Server node registration\n"
    "  - POST /api/flower/client     - Client node registration\n"
    "  - GET  /api/flower/server     - Get server info (for clients to connect)\n"
    "\n"
    "The server runs in the foreground and can be stopped with Ctrl+C.";

struct StartOptions {
  std::string host = "0.0.0.0";
  std::string port = "8080";
  // Where the Control API proxy listens: this host only unless widened.
  std::string proxyHost = "127.0.0.1";
  // The default stack's proxy port, the one `corvane connect` writes.
  int proxyPort = 9093;
  // Where every other stack's proxy port comes from.
  std::string stackProxyPorts = "9094-9113";
  // Plain HTTP on TCP, for development and stand-in tests only.
  bool insecureHTTP = false;
  // "text" for people, "json" for log collectors.
  std::string logFormat = "text";
};

// Tests shorten the 5 s between looks at the job.
std::chrono::milliseconds JobPollInterval() {
  return EnvMillis("CORVANE_JOB_POLL_MS", std::chrono::seconds(5));
}

// A ready node is lost after three of its agent's heartbeat intervals of
// silence; tests shorten both.
std::chrono::milliseconds NodeLostAfter() {
  return EnvMillis("CORVANE_NODE_LOST_MS",
                   3 * EnvMillis("CORVANE_HEARTBEAT_MS", std::chrono::seconds(10)));
}

void RunStart(const StartOptions& options) {
  if (options.logFormat == "json") Logger::SetFormat(Logger::Format::kJSON);
  static const Logger logger = NewLogger(false);
  logger.Info("Starting Corvane HTTP server...");
  logger.Info("Host: {}", options.host);
  logger.Info("Port: {}", options.port);

  // What the server, Caddy and the submitted jobs create is the user's alone.
  ::umask(077);
  if (auto home = home::GetCorvaneHome(); !home.ok()) {
    logger.Fatal("{}", home.message());
  } else if (Status st = setup::CheckHomeOwnership(home.value()); !st.ok()) {
    logger.Fatal("Refusing to start: {}", st.message());
  }
  auto tightened = setup::MakeHomePrivate();
  if (!tightened.ok()) logger.Fatal("Failed to restrict permissions: {}", tightened.message());
  for (const auto& path : tightened.value()) {
    logger.Warning("{} was open to other users; now only you can access it", path);
  }

  // One server per home: two would each submit, watch and cancel stacks
  // that the other one also believes are its own.
  auto lockPath = home::ServerLockPath();
  if (!lockPath.ok()) logger.Fatal("Failed to locate the server lock: {}", lockPath.message());
  const std::string runDir = DirName(lockPath.value());
  if (Status st = CreateDirectory(runDir, home::kHomeDirMode); !st.ok()) {
    logger.Fatal("Failed to create {}: {}", runDir, st.message());
  }
  ::chmod(runDir.c_str(), 0700);  // private sockets live here too
  static std::optional<LockFile> lock;
  auto acquired = LockFile::TryAcquire(lockPath.value());
  if (!acquired.ok()) {
    if (acquired.error().code() == ErrorCode::kBusy) {
      logger.Fatal("Another corvane start is already running for {} (lock {})",
                   DirName(DirName(lockPath.value())), lockPath.value());
    }
    logger.Fatal("Failed to lock {}: {}", lockPath.value(), acquired.message());
  }
  lock.emplace(std::move(acquired).value());

  // Anyone on a shared login node can reach this port: the API wants a token,
  // checked before Caddy starts so a refusal leaves nothing running.
  auto token = api::EnsureServerAPIToken();
  if (!token.ok()) logger.Fatal("API token refused: {}", token.message());
  if (auto path = api::APITokenPath(); path.ok() && !std::getenv("CORVANE_API_TOKEN")) {
    logger.Info("API token: {}", path.value());
  }

  // The certificate the API and the proxy present, and the CA every
  // client pins: made now when missing, stale, or short of a name.
  bool made = false;
  auto tls = setup::EnsureLoginTLS({options.host, options.proxyHost}, &made);
  if (!tls.ok()) logger.Fatal("Failed to make the login node's certificate: {}", tls.message());
  if (made) logger.Success("Made the login node's CA and certificate in {}", DirName(tls->caFile));

  server::ControlServerConfig config;
  config.host = options.host;
  config.port = options.port;
  config.insecureHTTP = options.insecureHTTP;
  config.JobPollInterval = JobPollInterval();
  config.nodeLostAfter = NodeLostAfter();
  config.proxyPort = options.proxyPort;
  auto range = ParsePortRange(options.stackProxyPorts);
  if (!range.ok()) logger.Fatal("--stack-proxy-ports: {}", range.message());
  config.stackProxyPortFirst = range->first;
  config.stackProxyPortLast = range->second;
  // For the stand-in agents of the tests only, which make no stack CA.
  if (const char* plain = std::getenv("CORVANE_TEST_PLAIN_ROUTES");
      plain && plain == std::string("1")) {
    config.plainRoutes = true;
    logger.Warning("CORVANE_TEST_PLAIN_ROUTES=1: proxy routes without the stack's CA (tests only)");
  }
  // The stacks' Flower runs, read through this login proxy as `flwr ls` would.
  if (auto runs = server::LoginProxyRunsConfig(options.proxyHost); runs.ok()) {
    config.flowerRuns = std::move(runs).value();
  } else {
    logger.Warning("The stacks' Flower runs will not be shown: {}", runs.message());
  }
  static server::ControlServer control(logger, config, nullptr,
                                       server::NewCaddyRoutes(logger, options.proxyPort));

  if (Status st =
          server::StartLoginProxy(logger, options.proxyHost, options.proxyPort, tls.value());
      !st.ok()) {
    logger.Fatal("The Control API proxy is not yours: {}", st.message());
  }
  // A non-fatal probe: the server still answers /health without SLURM.
  if (Status st = slurm::SlurmClient(logger).CheckSlurmAvailability(); !st.ok()) {
    logger.Warning("SLURM not detected - some features may not work");
  } else {
    logger.Success("SLURM cluster detected");
  }
  control.Restore();
  control.StartJobWatch();

  static http::Server server;
  server.StopOnSignals({SIGINT, SIGTERM});
  control.RegisterRoutes(server);
  control.GuardWithToken(server, token.value());

  std::string addr = options.host + ":" + options.port;
  if (options.insecureHTTP) {
    logger.Warning(
        "--insecure-http: the API on {} is plain HTTP; anyone on the path can read the token. "
        "For development and tests only",
        addr);
  } else if (Status st = server.UseTLS(tls->certFile, tls->keyFile); !st.ok()) {
    logger.Fatal("Server failed to start: {}", st.message());
  }
  logger.Success("Server ready at {}://{}", options.insecureHTTP ? "http" : "https", addr);
  if (!options.insecureHTTP)
    logger.Info("Certificate authority (pinned by clients): {}", tls->caFile);
  logger.Info("Status page: {}://{}/ (asks for the API token once)",
              options.insecureHTTP ? "http" : "https", addr);
  logger.Info("\nAvailable endpoints:");
  logger.Info("  GET  /health                - Health check");
  logger.Info("  GET  /api/monitoring        - Get stack and cluster status");
  logger.Info("  POST /api/spin              - Spin up Flower-AI stack");
  logger.Info("  GET  /api/spin              - Get current stack status");
  logger.Info("  DELETE /api/spin            - Tear down Flower-AI stack");
  logger.Info("  GET  /api/logs              - The current job's output");
  logger.Info("  GET  /metrics               - Prometheus metrics");
  logger.Info("  GET  /                      - Status page");
  logger.Info("\nPress Ctrl+C to stop the server");

  // A client that goes away mid-reply must not end the server.
  signal(SIGPIPE, SIG_IGN);
  auto port = server.Bind(addr);
  if (!port.ok()) logger.Fatal("Server failed to start: {}", port.message());
  // The same API for this user alone, without the port; the lock above
  // makes any socket file already there a stale one.
  if (auto sock = home::APISocketPath(); !sock.ok()) {
    logger.Warning("No API socket: {}", sock.message());
  } else if (Status st = server.BindUnix(sock.value()); !st.ok()) {
    logger.Warning("No API socket: {}", st.message());
  } else {
    logger.Info("API socket: {}", sock.value());
  }
  if (Status st = server.Serve(); !st.ok())
    logger.Fatal("Server failed to start: {}", st.message());
}

}  // namespace

void AttachStart(CLI::App& root) {
  CLI::App* startCmd = root.add_subcommand("start", "Start Corvane HTTP server");
  SetLongDescription(startCmd, kStartLong);
  static StartOptions options;
  // Positional words are accepted and ignored; unknown flags stay errors.
  static std::vector<std::string> ignoredWords;
  startCmd->add_option("args", ignoredWords)->group("");
  startCmd->add_option("--port", options.port, "Server port")->capture_default_str();
  startCmd->add_option("--host", options.host, "Server host")->capture_default_str();
  startCmd
      ->add_option("--proxy-host", options.proxyHost,
                   "Address the Flower Control API proxy listens on")
      ->capture_default_str();
  startCmd
      ->add_option("--proxy-port", options.proxyPort,
                   "Port of the Flower Control API proxy (what `corvane connect --port` names)")
      ->capture_default_str()
      ->check(CLI::Range(1, 65535));
  startCmd
      ->add_option("--stack-proxy-ports", options.stackProxyPorts,
                   "Ports FIRST-LAST of the proxy for stacks other than the default one, one "
                   "each (what `corvane connect NAME` names)")
      ->capture_default_str()
      ->check([](const std::string& text) {
        auto range = ParsePortRange(text);
        return range.ok() ? std::string() : range.message();
      });
  startCmd->add_flag("--insecure-http", options.insecureHTTP,
                     "Serve the API on TCP as plain HTTP (development and tests only)");
  startCmd
      ->add_option("--log-format", options.logFormat,
                   "How log lines are written: text, or one JSON object per line")
      ->capture_default_str()
      ->check(CLI::IsMember({"text", "json"}));
  startCmd->callback([] { RunStart(options); });
}

}  // namespace corvane::cmd
