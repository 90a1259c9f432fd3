#include "agent/run.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "agent/children.h"
#include "agent/environment.h"
#include "agent/node_log.h"
#include "agent/warm_start.h"
#include "api/client.h"
#include "api/paths.h"
#include "api/token.h"
#include "api/wire.h"
#include "flower/control_api.h"
#include "flower/stack_tls.h"
#include "flower/supernode_key.h"
#include "home/paths.h"
#include "proxy/credentials.h"
#include "proxy/front.h"
#include "util/env.h"
#include "util/file.h"
#include "util/logger.h"
#include "util/netinfo.h"
#include "util/port.h"
#include "util/secret.h"

namespace corvane::agent {

// One agent's run: what its steps read and fill in.
struct Run {
  const AgentRow& row;
  const Logger& logger;
  const api::APIClient& api;
  std::chrono::milliseconds readyWithin;
  Node node;
  std::string flwrHome;
  Children children;
  proxy::FrontConfig front;  // the server node's front, made while the SuperLink boots
  NodeLog log;               // this node's log: Flower's output and the agent's notes
  WarmDaemon daemon;         // the Flower daemon, loading while the node waits for what
                             // its arguments need
};

namespace {

using std::chrono::milliseconds;
using clock = std::chrono::steady_clock;

constexpr int64_t kDefaultReadySeconds = 120;
// How often a ready node tells the control server it is still there.
constexpr milliseconds kDefaultHeartbeat{10000};
// What an exit report carries of the node's log.
constexpr size_t kReportLines = 20;
constexpr size_t kReportLineBytes = 200;
// The SuperLink logs each read of its runs, which the control server makes
// every few seconds: left in, they would be all an exit report quotes.
constexpr std::string_view kRunsReadLine = "ControlServicer.ListRuns";
// Tries of the one report of an exit before the agent gives up and leaves.
constexpr int kExitReportTries = 3;

Error Failed(std::string_view what, std::string_view why) {
  return Error(fmt::format("{}: {}", what, why));
}

int64_t MillisecondsSince(clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(clock::now() - t).count();
}

Status Nothing(Run&) { return Status::Ok(); }

// A client's ClientAppIO API serves only its own SuperExec; other nodes
// reach the server's SuperLink through its front on the node's address.
std::vector<std::string> LoopbackOnly(const Node& n) { return {n.listenHost}; }
std::vector<std::string> LoopbackAndNode(const Node& n) { return {n.listenHost, n.ip}; }

Result<api::FlowerServerNode> WaitForServerNode(const api::APIClient& client,
                                                milliseconds timeout) {
  const auto deadline = clock::now() + timeout;
  while (clock::now() < deadline) {
    // The control server holds the request until the server node is ready.
    auto reply = client.Get(api::paths::kFlowerServer);
    if (reply.ok() && reply->status == 200) {
      auto v = json::DecodeFirst(reply->body);
      if (v.ok()) {
        auto node = api::FlowerServerNode::FromJSON(v.value());
        if (node.ok() && node->Status == "ready") return node;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return Error("timeout waiting for server node");
}

// A client node joins the stack its server node started.
Status AwaitServerNode(Run& run) {
  run.logger.Info("Waiting for server node to be ready...");
  auto server = WaitForServerNode(run.api, std::chrono::seconds(300));
  if (!server.ok()) return Failed("Server node not ready", server.message());
  run.node.server = server.value();
  run.logger.Success("Server node ready at {}", run.node.server.IP);
  return Status::Ok();
}

// The server node makes the stack's CA and its own certificate; they go
// with the job.
Status MakeStackTLS(Run& run) {
  const auto making = clock::now();
  const std::string tlsDir = home::StackTLSDirPath(HomeDir(), JobID());
  run.children.AddJobFiles(tlsDir);
  const char* scratch = std::getenv("TMPDIR");
  auto tls = flower::MakeStackTLS(tlsDir, run.node.ip, "openssl",
                                  scratch != nullptr && *scratch == '/' ? scratch : "/tmp");
  if (!tls.ok()) return Failed("Failed to make the stack's certificates", tls.message());
  run.node.tls = tls.value();
  run.logger.Success("Stack CA and certificate for {} ready after {} ms", run.node.ip,
                     MillisecondsSince(making));
  return Status::Ok();
}

// A fresh key for this node's SuperNode, registered through the front's
// Control API with the owner's credentials: the SuperLink lets in no other.
Status JoinSuperLink(Node& node, const std::string& flwrHome) {
  if (struct stat st{}; ::stat(node.tls.caFile.c_str(), &st) != 0) {
    return Error(fmt::format("the stack's CA {}: {}", node.tls.caFile, strerror(errno)), errno);
  }
  auto key = flower::MakeSuperNodeKey(home::SuperNodeKeyPath(flwrHome));
  if (!key.ok()) return key.error();
  node.nodeKey = key->privateFile;
  auto secret = proxy::EnsureProxySecret();
  if (!secret.ok()) return secret.error();
  flower::ControlConnection connection{node.server.IP, node.server.ControlAPIPort,
                                       proxy::kProxyUser, secret.value(), node.tls.caFile};
  auto id = flower::RegisterSuperNodeKey(connection, key.value());
  if (!id.ok()) return id.error();
  return Status::Ok();
}

// A client node trusts the stack's CA its server node made and registers
// its SuperNode's key.
Status JoinStackTLS(Run& run) {
  const auto joining = clock::now();
  // An added SuperNode trusts the CA of the stack it joins.
  run.node.tls = flower::StackTLSFiles(home::StackTLSDirPath(HomeDir(), StackJobID()));
  if (Status st = JoinSuperLink(run.node, run.flwrHome); !st.ok()) {
    return Failed("Failed to register this SuperNode's key", st.message());
  }
  run.logger.Success("SuperNode key registered with the SuperLink at {} after {} ms",
                     run.node.server.IP, MillisecondsSince(joining));
  return Status::Ok();
}

// Flower serves its Fleet, ServerAppIO and Control APIs on one HTTP port,
// so the three ports registered are that one.
json::Value ServerRegistration(const Node& n) {
  return api::ServerRegisterRequest{n.ip, n.port, n.port, n.port, n.hostname}.ToJSON();
}

// The front of the server node: on the node's address at the SuperLink's
// port, letting in the owner with their proxy secret.
Result<proxy::FrontConfig> FrontFor(const Node& node) {
  const std::string caddy = home::CorvaneBinPath(HomeDir(), "caddy");
  if (auto secret = proxy::EnsureProxySecret(); !secret.ok()) return secret.error();
  auto secretFile = home::ProxySecretFilePath();
  if (!secretFile.ok()) return secretFile.error();
  proxy::FrontConfig config;
  config.listenHost = node.ip;
  config.port = node.port;
  config.upstream = fmt::format("{}:{}", node.listenHost, node.port);
  config.certFile = node.tls.certFile;
  config.keyFile = node.tls.keyFile;
  config.caFile = node.tls.caFile;
  auto legacy = proxy::CaddyWantsLegacyBasicAuth(caddy);
  if (!legacy.ok()) return legacy.error();
  config.legacyBasicAuth = legacy.value();
  auto hash = proxy::HashProxySecret(secretFile.value());
  if (!hash.ok()) return hash.error();
  config.passwordHash = hash.value();
  return config;
}

// The front: its password hash (a bcrypt round) and Caddy's own start-up
// both take place while Flower boots; it needs only its upstream's address.
// No front, no stack: the SuperLink is never offered open instead.
Status StartFrontStep(Run& run) {
  const auto hashing = clock::now();
  auto config = FrontFor(run.node);
  if (!config.ok()) return Failed("Failed to prepare the front", config.message());
  run.front = config.value();
  run.logger.Info("Front credentials ready after {} ms", MillisecondsSince(hashing));
  const auto started = clock::now();
  auto pid = proxy::StartFront(home::CorvaneBinPath(HomeDir(), "caddy"),
                               home::FrontDirPath(run.flwrHome), run.front);
  if (!pid.ok()) return Failed("Failed to start the front", pid.message());
  run.children.AddProcess(pid.value(), "the front (caddy)");
  if (Status st = WaitUntilHeld("the front (caddy)", pid.value(), run.node.ip, run.node.port,
                                run.readyWithin);
      !st.ok()) {
    return Failed("The front never became ready", st.message());
  }
  run.logger.Success("Front listens on {}:{} after {} ms (PID: {})", run.node.ip, run.node.port,
                     MillisecondsSince(started), pid.value());
  return Status::Ok();
}

json::Value ClientRegistration(const Node& n) {
  return api::ClientRegisterRequest{n.ip, n.hostname, AddedJobID()}.ToJSON();
}

// The job's Flower home on this node, private to the user, and the SuperExec
// secret in it (fresh per job: the path has the job's ID).
Result<std::string> PrepareFlowerHome(const std::string& flwrHome) {
  if (Status st = CreatePrivateDirectory(flwrHome); !st.ok()) return st.error();
  const std::string secretFile = home::SuperExecSecretPath(flwrHome);
  auto secret = EnsureSecretFile(secretFile);
  if (!secret.ok()) return secret.error();
  return secretFile;
}

Status PostRegistration(const api::APIClient& client, const std::string& path,
                        const json::Value& body) {
  auto reply = client.Post(path, body);
  if (!reply.ok()) return reply.error();
  if (reply->status != 200) {
    std::string text = reply->body;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return Error(fmt::format("server answered {}: {}", reply->status, text));
  }
  return Status::Ok();
}

// The login proxy's route to the front, set while the SuperLink boots: the
// proxy's reload is then off the stack's critical path, and the registration
// finds the route in place. A control server that cannot set it now sets it
// at the registration, so a refusal here only costs that time.
void RouteAhead(Run& run) {
  const auto asking = clock::now();
  if (Status st = PostRegistration(run.api, api::paths::kFlowerRoute, ServerRegistration(run.node));
      !st.ok()) {
    run.logger.Warning("The login proxy's route was not set ahead: {}", st.message());
    return;
  }
  run.logger.Info("Login proxy's route set after {} ms", MillisecondsSince(asking));
}

Status FrontAndRouteStep(Run& run) {
  if (Status st = StartFrontStep(run); !st.ok()) return st;
  RouteAhead(run);
  return Status::Ok();
}

// The daemon's port: the row's variable when the job sets it, else a free
// one of this job's own, which nobody can take in advance the way they
// could a well-known one.
Result<int64_t> AgentPort(const AgentRow& row, const std::vector<std::string>& hosts) {
  const char* set = std::getenv(row.portVariable);
  if (set != nullptr && *set != '\0') {
    int64_t port = EnvInt(row.portVariable).value_or(-1);
    if (port < 1 || port > 65535) {
      return Error(
          fmt::format("{}=\"{}\" is no port (1-65535)", row.portVariable, EscapeForLog(set)));
    }
    return port;
  }
  auto port = PickFreePort(hosts);
  if (!port.ok()) return port.error();
  return static_cast<int64_t>(port.value());
}

// The job's own credential: the API token alone registers no node.
Status ShowCredential(api::APIClient& client) {
  const char* credentialFile = std::getenv(api::kJobCredentialFileVariable);
  if (credentialFile == nullptr || *credentialFile == '\0') {
    return Failed("No job credential",
                  fmt::format("{} environment variable not set", api::kJobCredentialFileVariable));
  }
  auto credential = ReadSecretFile(credentialFile);
  if (!credential.ok()) return Failed("Failed to read the job credential", credential.message());
  client.SetHeader(api::kJobCredentialHeader, credential.value());
  return Status::Ok();
}

// The node's log, for Flower's output: a node without one still serves,
// and says so in the job's output.
void OpenNodeLog(Run& run) {
  if (run.node.hostname.empty()) {
    run.logger.Warning("Host name \"{}\" is no plain name: no node log, Flower's output is lost",
                       EscapeForLog(Hostname()));
    return;
  }
  auto path = home::NodeLogPath(JobID(), run.node.hostname);
  Status st = path.ok() ? run.log.Open(path.value()) : Status(path.error());
  if (!st.ok()) {
    run.logger.Warning("No node log, Flower's output is lost: {}", st.message());
    return;
  }
  run.logger.Info("Node log: {}", path.value());
  run.log.Note(fmt::format("{} agent of job {} on {} ({})", run.row.kind, JobID(),
                           run.node.hostname, run.node.ip));
}

// Starts the Flower process `warm` has been loading, now that its arguments
// are known; it is the children's from then on.
Result<pid_t> LaunchWarm(Run& run, WarmDaemon& warm, const std::string& name,
                         const std::vector<std::string>& args) {
  const pid_t warmPid = warm.pid();
  std::string gone;
  auto pid = warm.Launch(args, &gone);
  if (!gone.empty()) {
    run.children.Forget(warmPid);
    run.log.Note(fmt::format("the loaded {} {} before it started; starting it anew", name, gone));
  }
  if (pid.ok() && pid.value() != warmPid) run.children.AddProcess(pid.value(), name);
  return pid;
}

// The node's daemon begins its imports now. Its SuperExec starts cold: the
// node registers without waiting for it, and on a node of few cores its
// import would only slow the daemon's.
void WarmUp(Run& run) {
  run.daemon = WarmDaemon::Start(run.row.daemon, run.flwrHome, run.log.fd());
  if (run.daemon.pid() > 0) run.children.AddProcess(run.daemon.pid(), run.row.daemon);
}

Status PostHeartbeat(const api::APIClient& client, const api::NodeHeartbeat& beat) {
  return PostRegistration(client, api::paths::kFlowerHeartbeat, beat.ToJSON());
}

// After the registration: watches the node's processes, tells the control
// server every interval that the node is there, and when a process ends,
// says so at once, stops the rest and leaves with a failure. A stop signal
// stops everything as before.
[[noreturn]] void Serve(Run& run) {
  Children::HoldSignals();
  const milliseconds interval = EnvMillis("CORVANE_HEARTBEAT_MS", kDefaultHeartbeat);
  api::NodeHeartbeat beat{run.row.kind, run.node.ip, run.node.hostname, "ready",
                          std::nullopt, {},          AddedJobID()};
  bool failing = false;  // the last heartbeat failed: said once, not on every tick
  auto next = clock::now() + interval;
  for (;;) {
    Children::Event event =
        run.children.Wait(std::chrono::duration_cast<milliseconds>(next - clock::now()));
    if (event.signal == SIGUSR1) {
      // Not a failure: the job's time is up (or SLURM wants the nodes back),
      // and the control server is told so before the node goes quiet.
      run.log.Note("SLURM signalled the job's end; stopping Flower");
      run.logger.Info("SLURM signalled the job's end; stopping Flower");
      beat.State = "stopped";
      if (Status st = PostHeartbeat(run.api, beat); !st.ok()) {
        run.logger.Warning("Failed to tell the control server: {}", st.message());
      }
      run.children.Stop();
      std::exit(0);
    }
    if (event.signal != 0) {
      run.log.Note(fmt::format("stopping on signal {}", event.signal));
      run.children.Stop();
      std::_Exit(128 + event.signal);
    }
    if (event.pid != 0) {
      const std::string what =
          fmt::format("{} (PID {}) exited with status {}", event.name, event.pid, event.exitCode);
      // Flower's last words, before the agent's own note.
      beat.LastLines = run.log.LastLines(kReportLines, kReportLineBytes, kRunsReadLine);
      beat.State = "exited";
      beat.ExitCode = event.exitCode;
      run.log.Note(what + "; stopping this node");
      run.logger.Error("{}; stopping this node", what);
      for (int i = 1; i <= kExitReportTries; ++i) {
        Status st = PostHeartbeat(run.api, beat);
        if (st.ok()) break;
        run.logger.Warning("Failed to report the exit to the control server: {}", st.message());
        if (i < kExitReportTries) std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      run.children.Stop();
      std::exit(1);
    }
    if (clock::now() < next) continue;
    next = clock::now() + interval;
    // The control server may be restarting: the next tick tries again.
    if (Status st = PostHeartbeat(run.api, beat); !st.ok()) {
      if (!failing) run.logger.Warning("Heartbeat failed, retrying: {}", st.message());
      failing = true;
    } else if (failing) {
      run.logger.Info("Heartbeats reach the control server again");
      failing = false;
    }
  }
}

}  // namespace

const AgentRow kServerAgent = {
    "flowerserver",
    "Start Flower server stack (superlink + superexec)",
    "Start the Flower server stack on the master node.\n"
    "This runs superlink and superexec (serverapp plugin) and registers with the API server.",
    "server",
    "FLOWER_CONTROL_API_PORT",
    "flower-superlink",
    "serverapp",
    api::paths::kFlowerServer,
    LoopbackAndNode,
    Nothing,
    MakeStackTLS,
    FrontAndRouteStep,
    SuperlinkArgs,
    ServerAppExecArgs,
    ServerRegistration,
};

const AgentRow kClientAgent = {
    "flowerclient",
    "Start Flower client stack (supernode + superexec)",
    "Start the Flower client stack on a worker node.\n"
    "This runs supernode and superexec (clientapp plugin) and connects to the server.",
    "client",
    "FLOWER_CLIENT_APP_IO_API_PORT",
    "flower-supernode",
    "clientapp",
    api::paths::kFlowerClient,
    LoopbackOnly,
    AwaitServerNode,
    JoinStackTLS,
    Nothing,
    SupernodeArgs,
    ClientAppExecArgs,
    ClientRegistration,
};

void RunAgent(const AgentRow& row) {
  Children::HoldEndSignal();
  const Logger logger = NewLogger(false);
  logger.Info("Starting Flower {} stack...", row.kind);
  const char* api = std::getenv("CORVANE_API_SERVER");
  if (api == nullptr || *api == '\0') {
    logger.Fatal("CORVANE_API_SERVER environment variable not set");
  }
  auto token = api::LoadAPIToken();
  auto client = api::APIClient::New(api, token.ok() ? token.value() : "", api::DefaultAPITrust());
  if (!client.ok()) logger.Fatal("Failed to reach the control server: {}", client.message());
  const milliseconds readyWithin{
      1000 * EnvInt("CORVANE_FLOWER_READY_TIMEOUT").value_or(kDefaultReadySeconds)};
  Run run{row, logger, client.value(), readyWithin, {}, {}, {}, {}, {}, {}};
  // Daemons the agent started, and the secrets it wrote, must not outlive a
  // failed start.
  auto check = [&run](Status st) {
    if (st.ok()) return;
    run.children.Stop();
    run.log.Note(st.message());
    run.logger.Fatal("{}", st.message());
  };
  Node& node = run.node;
  node.ip = GetLocalIP();
  node.listenHost = "127.0.0.1";
  const std::vector<std::string> hosts = row.portHosts(node);
  auto port = AgentPort(row, hosts);
  if (!port.ok()) check(Failed("No port for " + std::string(row.daemon), port.message()));
  node.port = port.value();
  check(ShowCredential(client.value()));
  const std::string nodeID = fmt::format("{}-{}", row.kind, Hostname());
  if (home::IsPlainName(Hostname())) node.hostname = Hostname();
  OpenNodeLog(run);

  run.flwrHome = home::FlowerNodeHomePath(HomeDir(), JobID(), nodeID);
  run.children.AddJobFiles(run.flwrHome);
  auto secretFile = PrepareFlowerHome(run.flwrHome);
  if (!secretFile.ok()) check(Failed("Failed to prepare the Flower home", secretFile.message()));
  node.secretFile = secretFile.value();
  WarmUp(run);

  check(row.join(run));

  // Flower and Caddy would fail on their own, but later and in logs nobody
  // reads.
  for (const std::string& host : hosts) {
    if (Status st = CheckPortFree(host, static_cast<int>(node.port)); !st.ok()) {
      check(Failed(
          fmt::format("Port {} on {} is taken before {} started", node.port, host, row.daemon),
          st.message()));
    }
  }

  check(row.prepare(run));

  logger.Info("Starting {}...", row.daemon);
  const auto started = clock::now();
  // Its command line is the loaded interpreter's, not the daemon's: the port
  // is told here.
  run.log.Note(fmt::format("starting {} on {}:{}", row.daemon, node.listenHost, node.port));
  auto daemon = LaunchWarm(run, run.daemon, row.daemon, row.daemonArgs(node));
  if (!daemon.ok()) check(Failed(fmt::format("Failed to start {}", row.daemon), daemon.message()));

  check(row.whileBooting(run));
  if (Status st =
          WaitUntilHeld(row.daemon, daemon.value(), node.listenHost, node.port, run.readyWithin);
      !st.ok()) {
    check(Failed(fmt::format("{} never became ready", row.daemon), st.message()));
  }
  logger.Success("{} listens on {}:{} after {} ms (PID: {})", row.daemon, node.listenHost,
                 node.port, MillisecondsSince(started), daemon.value());

  logger.Info("Starting flower-superexec ({})...", row.plugin);
  run.log.Note(fmt::format("starting flower-superexec ({})", row.plugin));
  auto superexec =
      StartFlower("flower-superexec", row.superexecArgs(node), run.flwrHome, run.log.fd());
  if (!superexec.ok()) check(Failed("Failed to start flower-superexec", superexec.message()));
  run.children.AddProcess(superexec.value(), "flower-superexec");
  logger.Success("Superexec started (PID: {})", superexec.value());

  // The control server counts every accepted registration as one ready node
  // and expects one per node, so this is the only one sent.
  if (Status st = PostRegistration(run.api, row.registrationPath, row.registration(node));
      !st.ok()) {
    check(Failed(fmt::format("Failed to register {} node", row.kind), st.message()));
  }
  logger.Success("Flower {} stack is ready!", row.kind);
  run.log.Note("registered with the control server");
  Serve(run);
}

}  // namespace corvane::agent
