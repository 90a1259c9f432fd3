#include <vector>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "cmd/agent.h"
#include "cmd/root.h"
#include "api/wire.h"
#include "util/netinfo.h"
#include "util/timestamp.h"

namespace corvane::cmd {

Status registerServerNode(const APIClient& client, const FlowerServerNode& node) {
  ServerRegisterRequest req{node.IP, node.ServerAppIOAPIPort, node.FleetAPIPort,
                            node.ControlAPIPort};
  return postRegistration(client, "/api/flower/server", req.ToJSON());
}

namespace {

void runFlowerServer() {
  const Logger logger = NewLogger(false);
  logger.Info("Starting Flower server stack...");
  std::string hostname = Hostname();
  std::string nodeID = fmt::format("server-{}", hostname);
  std::string ip = getLocalIP();

  // Flower serves its Fleet, ServerAppIO and Control APIs on one HTTP port;
  // the Control API port is that port, so the login node's proxy reaches it
  // and clients connect their supernodes to it.
  int64_t controlAPIPort = getEnvInt("FLOWER_CONTROL_API_PORT", 9093);
  int64_t fleetAPIPort = controlAPIPort;
  int64_t serverAppIOAPIPort = controlAPIPort;

  const char* api = std::getenv("CORVANE_API_SERVER");
  std::string apiServerURL = api ? api : "";
  if (apiServerURL.empty()) logger.Fatal("CORVANE_API_SERVER environment variable not set");
  auto client = agentClient(apiServerURL);
  if (!client.ok()) logger.Fatal("Failed to register server node: {}", client.message());

  std::vector<pid_t> children;
  logger.Info("Starting flower-superlink...");
  auto superlink = startFlowerProcess(
      flowerBin("flower-superlink"),
      {"--insecure", "--isolation", "process", "--host", ip, "--port",
       std::to_string(controlAPIPort)},
      nodeID);
  if (!superlink.ok()) logger.Fatal("Failed to start superlink: {}", superlink.message());
  children.push_back(superlink.value());
  logger.Success("Superlink started (PID: {})", superlink.value());

  std::this_thread::sleep_for(std::chrono::seconds(5));

  logger.Info("Starting flower-superexec (serverapp)...");
  auto superexec = startFlowerProcess(
      flowerBin("flower-superexec"),
      {"--insecure", "--plugin-type=serverapp",
       fmt::format("--runtime-api-address={}:{}", ip, serverAppIOAPIPort)},
      nodeID);
  if (!superexec.ok()) logger.Fatal("Failed to start superexec: {}", superexec.message());
  children.push_back(superexec.value());
  logger.Success("Superexec started (PID: {})", superexec.value());

  FlowerServerNode node;
  node.NodeID = nodeID;
  node.Hostname = hostname;
  node.IP = ip;
  node.SuperlinkAddress = fmt::format("{}:{}", ip, fleetAPIPort);
  node.ServerAppIOAPIPort = serverAppIOAPIPort;
  node.FleetAPIPort = fleetAPIPort;
  node.ControlAPIPort = controlAPIPort;
  node.SuperexecAddress = fmt::format("{}:{}", ip, serverAppIOAPIPort);
  node.Status = "starting";
  node.StartedAt = Timestamp::Now();

  // The control server counts every accepted registration as one ready node
  // and expects one per node, so this is the only one sent.
  if (Status st = registerServerNode(client.value(), node); !st.ok()) {
    logger.Fatal("Failed to register server node: {}", st.message());
  }
  logger.Success("Server node registered with API server");

  std::this_thread::sleep_for(std::chrono::seconds(2));
  node.Status = "ready";  // already counted as ready: nothing more to send

  logger.Success("Flower server stack is ready!");
  logger.Info("Superlink Fleet API: {}:{}", ip, fleetAPIPort);
  logger.Info("Superexec API: {}:{}", ip, serverAppIOAPIPort);
  blockUntilKilled(children);
}

}  // namespace

void AttachFlowerServer(CLI::App& root) {
  CLI::App* flowerserverCmd =
      root.add_subcommand("flowerserver", "Start Flower server stack (superlink + superexec)");
  SetLongDescription(flowerserverCmd,
                     "Start the Flower server stack on the master node.\n"
                     "This runs superlink and superexec (serverapp plugin) and registers with the "
                     "API server.");
  // Positional words are accepted and ignored; unknown flags stay errors.
  static std::vector<std::string> ignoredWords;
  flowerserverCmd->add_option("args", ignoredWords)->group("");
  flowerserverCmd->callback(runFlowerServer);
}

}  // namespace corvane::cmd
