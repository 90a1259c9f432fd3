#include "server/control_server.h"

#include <signal.h>

#include <vector>

#include "cmd/root.h"
#include "proxy/caddy.h"
#include "api/token.h"

namespace corvane::cmd {

std::string serverHost = "0.0.0.0";
std::string serverPort = "8080";
// Where the Control API proxy listens: this host only unless widened.
static std::string proxyHost = "127.0.0.1";
FlowerStackManager* stackManager = nullptr;
CurrentJobID currentJobID;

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

void runStart() {
  static const Logger logger = NewLogger(false);
  logger.Info("Starting Corvane HTTP server...");
  logger.Info("Host: {}", serverHost);
  logger.Info("Port: {}", serverPort);

  static FlowerStackManager manager(logger);
  stackManager = &manager;
  static const SlurmClient slurm = NewSlurmClient(&logger);

  logger.Info("Starting Caddy reverse proxy...");
  CaddyInstaller caddy = NewCaddyInstaller(logger);
  if (caddy.VerifyCaddy()) {
    if (Status st = caddy.CreateDefaultCaddyfile(); !st.ok()) {
      logger.Warning("Failed to create the Caddyfile: {}", st.message());
    }
    // Routes left by an earlier server lead to stacks that are gone.
    if (Status st = caddy.RemoveAllControlRoutes(); !st.ok()) {
      logger.Warning("Failed to drop old Control API routes: {}", st.message());
    }
    // Without its access rules the proxy would not load its routes; it is
    // not started open instead.
    if (Status st = caddy.ConfigureControlAccess(proxyHost); !st.ok()) {
      logger.Warning("Failed to restrict the Control API proxy: {}", st.message());
      logger.Warning("Reverse proxy will not be available");
    } else if (Status st = caddy.StartCaddy(); !st.ok()) {
      logger.Warning("Failed to start Caddy: {}", st.message());
      logger.Warning("Reverse proxy will not be available");
    } else {
      logger.Success("Caddy reverse proxy started");
    }
  } else {
    logger.Warning("Caddy not found - reverse proxy will not be available");
    logger.Info("Run 'corvane init' to install Caddy");
  }

  if (Status st = slurm.CheckSlurmAvailability(); !st.ok()) {
    logger.Warning("SLURM not detected - some features may not work");
  } else {
    logger.Success("SLURM cluster detected");
  }

  // Anyone on a shared login node can reach this port: the API wants a token.
  auto token = EnsureAPIToken();
  if (!token.ok()) logger.Fatal("Failed to set up the API token: {}", token.message());
  if (auto path = APITokenPath(); path.ok() && !std::getenv("CORVANE_API_TOKEN")) {
    logger.Info("API token: {}", path.value());
  }

  static http::Server server;
  server.RequireBearerToken(token.value());
  RegisterRoutes(server, slurm, logger);

  std::string addr = serverHost + ":" + serverPort;
  logger.Success("Server ready at http://{}", addr);
  logger.Info("\nAvailable endpoints:");
  logger.Info("  GET  /health                - Health check");
  logger.Info("  GET  /api/monitoring        - Get stack and cluster status");
  logger.Info("  POST /api/spin              - Spin up Flower-AI stack");
  logger.Info("  GET  /api/spin              - Get current stack status");
  logger.Info("  DELETE /api/spin            - Tear down Flower-AI stack");
  logger.Info("\nPress Ctrl+C to stop the server");

  // A client that goes away mid-reply must not end the server.
  signal(SIGPIPE, SIG_IGN);
  auto port = server.Bind(addr);
  if (!port.ok()) logger.Fatal("Server failed to start: {}", port.message());
  if (Status st = server.Serve(); !st.ok()) logger.Fatal("Server failed to start: {}", st.message());
}

}  // namespace

void RegisterRoutes(http::Server& server, const SlurmClient& slurm, const Logger& logger) {
  server.Handle("/health", handleHealth);
  server.Handle("/api/monitoring", makeMonitoringHandler(slurm));
  server.Handle("/api/spin", makeSpinHandler(slurm, logger));
  server.Handle("/api/flower/server", makeFlowerServerHandler(logger));
  server.Handle("/api/flower/client", makeFlowerClientHandler(logger));
}

void AttachStart(CLI::App& root) {
  CLI::App* startCmd = root.add_subcommand("start", "Start Corvane HTTP server");
  SetLongDescription(startCmd, kStartLong);
  // Positional words are accepted and ignored; unknown flags stay errors.
  static std::vector<std::string> ignoredWords;
  startCmd->add_option("args", ignoredWords)->group("");
  startCmd->add_option("--port", serverPort, "Server port")->capture_default_str();
  startCmd->add_option("--host", serverHost, "Server host")->capture_default_str();
  startCmd->add_option("--proxy-host", proxyHost,
                       "Address the Flower Control API proxy listens on")
      ->capture_default_str();
  startCmd->callback(runStart);
}

}  // namespace corvane::cmd
