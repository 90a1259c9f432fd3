/*
 * Brings up the client half of a Flower stack on one node and stays in the foreground to hold it.
 * The run polls the control server until a server node reports ready, takes the Fleet API address
 * from that reply, starts supernode against it, starts superexec against supernode, and then
 * registers the node. Each of the two processes needs an address settled by the step before it, so
 * the order matters. The code after each Fatal call relies on that call not returning.
 */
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

// Every failure counts as "not ready yet": a failed request, a status other than 200, a body that
// does not decode and a node in another state all lead to the same pause and another try. The
// caller learns that time ran out, not why.
Result<FlowerServerNode> waitForServerNode(const APIClient& client,
                                           std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  // A steady clock keeps the wait independent of changes to the system time. The deadline is
  // tested only between tries, so a zero timeout sends no request.
  const auto deadline = clock::now() + timeout;
  while (clock::now() < deadline) {
    auto reply = client.Get("/api/flower/server");
    if (reply.ok() && reply->status == 200) {
      auto v = json::DecodeFirst(reply->body);
      if (v.ok()) {
        auto node = FlowerServerNode::FromJSON(v.value());
        if (node.ok() && node->Status == "ready") return node;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  return Error("timeout waiting for server node");
}

// Only the IP goes into the request; the node's other fields stay in this process.
Status registerClientNode(const APIClient& client, const FlowerClientNode& node) {
  return postRegistration(client, "/api/flower/client", ClientRegisterRequest{node.IP}.ToJSON());
}

namespace {

void runFlowerClient() {
  const Logger logger = NewLogger(false);
  logger.Info("Starting Flower client stack...");
  std::string hostname = Hostname();
  std::string nodeID = fmt::format("client-{}", hostname);
  std::string ip = getLocalIP();

  const char* api = std::getenv("CORVANE_API_SERVER");
  // getenv gives null for an unset variable, which must not reach the std::string constructor.
  // Unset and empty then end in the same Fatal.
  std::string apiServerURL = api ? api : "";
  if (apiServerURL.empty()) logger.Fatal("CORVANE_API_SERVER environment variable not set");
  auto client = agentClient(apiServerURL);
  if (!client.ok()) logger.Fatal("Server node not ready: {}", client.message());

  logger.Info("Waiting for server node to be ready...");
  auto server = waitForServerNode(client.value(), std::chrono::seconds(300));
  if (!server.ok()) logger.Fatal("Server node not ready: {}", server.message());
  const FlowerServerNode& serverNode = server.value();
  logger.Success("Server node ready at {}", serverNode.IP);
  logger.Info("Connecting to Fleet API: {}:{}", serverNode.IP, serverNode.FleetAPIPort);

  // Supernode listens on this port and superexec dials it, so both command lines must use the same
  // value.
  int64_t clientAppIOAPIPort = getEnvInt("FLOWER_CLIENT_APP_IO_API_PORT", 9094);

  std::vector<pid_t> children;
  logger.Info("Starting flower-supernode...");
  auto supernode = startFlowerProcess(
      flowerBin("flower-supernode"),
      {"--insecure", fmt::format("--superlink={}:{}", serverNode.IP, serverNode.FleetAPIPort),
       "--isolation", "process", "--host", ip, "--port", std::to_string(clientAppIOAPIPort)},
      nodeID);
  if (!supernode.ok()) logger.Fatal("Failed to start supernode: {}", supernode.message());
  children.push_back(supernode.value());
  logger.Success("Supernode started (PID: {})", supernode.value());

  // A fixed pause, not a check: it gives supernode time to open the port that superexec is about
  // to be pointed at.
  std::this_thread::sleep_for(std::chrono::seconds(5));

  logger.Info("Starting flower-superexec (clientapp)...");
  auto superexec = startFlowerProcess(
      flowerBin("flower-superexec"),
      {"--insecure", "--plugin-type=clientapp",
       fmt::format("--runtime-api-address={}:{}", ip, clientAppIOAPIPort)},
      nodeID);
  if (!superexec.ok()) logger.Fatal("Failed to start superexec: {}", superexec.message());
  children.push_back(superexec.value());
  logger.Success("Superexec started (PID: {})", superexec.value());

  FlowerClientNode node;
  node.NodeID = nodeID;
  node.Hostname = hostname;
  node.IP = ip;
  node.SupernodeAddress = fmt::format("{}:{}", ip, 9092);
  node.ClientAppIOAPIPort = clientAppIOAPIPort;
  node.SuperexecAddress = fmt::format("{}:{}", ip, clientAppIOAPIPort);
  node.Status = "starting";
  node.StartedAt = Timestamp::Now();

  // One registration per node: the control server counts it as ready.
  if (Status st = registerClientNode(client.value(), node); !st.ok()) {
    logger.Fatal("Failed to register client node: {}", st.message());
  }
  logger.Success("Client node registered with API server");

  std::this_thread::sleep_for(std::chrono::seconds(2));
  node.Status = "ready";  // already counted as ready: nothing more to send

  logger.Success("Flower client stack is ready!");
  logger.Info("Supernode connected to: {}:{}", serverNode.IP, serverNode.FleetAPIPort);
  logger.Info("Superexec API: {}:{}", ip, clientAppIOAPIPort);
  blockUntilKilled(children);
}

}  // namespace

void AttachFlowerClient(CLI::App& root) {
  CLI::App* flowerclientCmd =
      root.add_subcommand("flowerclient", "Start Flower client stack (supernode + superexec)");
  SetLongDescription(flowerclientCmd,
                     "Start the Flower client stack on a worker node.\n"
                     "This runs supernode and superexec (clientapp plugin) and connects to the "
                     "server.");
  // Positional words are accepted and ignored; unknown flags stay errors.
  static std::vector<std::string> ignoredWords;
  // The option keeps a reference to the vector and parsing happens after this function returns,
  // hence the static. The empty group hides the option from help.
  flowerclientCmd->add_option("args", ignoredWords)->group("");
  flowerclientCmd->callback(runFlowerClient);
}

}  // namespace corvane::cmd
