// The node agents: `corvane flowerserver` on a stack's first node and
// `corvane flowerclient` on the others. One routine, driven by a row per
// kind of node: start the Flower daemon on a port of the job's own, wait
// until the daemon itself listens there, start
// its SuperExec, register with the control server, then wait to be stopped.
#include "cmd/agent.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/client.h"
#include "api/token.h"
#include "api/wire.h"
#include "cmd/root.h"
#include "flower/stack_tls.h"
#include "flower/supernode_key.h"
#include "home/paths.h"
#include "proxy/credentials.h"
#include "proxy/front.h"
#include "util/file.h"
#include "util/logger.h"
#include "util/netinfo.h"
#include "util/port.h"
#include "util/process.h"
#include "util/secret.h"

namespace corvane::cmd {

int64_t getEnvInt(const char* key, int64_t defaultVal) {
  const char* v = std::getenv(key);
  if (v == nullptr || *v == '\0') return defaultVal;
  const char* p = v;
  if (*p == '+' || *p == '-') ++p;
  if (*p == '\0') return defaultVal;
  for (const char* q = p; *q; ++q) {
    if (*q < '0' || *q > '9') return defaultVal;
  }
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  if (errno == ERANGE || *end != '\0') return defaultVal;
  return static_cast<int64_t>(n);
}

namespace {

using std::chrono::milliseconds;
using clock = std::chrono::steady_clock;

// How often and how long an agent knocks on its daemon's port.
constexpr milliseconds kProbeInterval{100};
constexpr int64_t kDefaultReadySeconds = 120;

// What a row's functions see of the node they run on.
struct Node {
  std::string ip;           // this node's address on the cluster network
  std::string listenHost;   // where the daemon's API listens: loopback
  int64_t port = 0;         // the daemon's API port
  std::string secretFile;   // shared by the daemon and its SuperExec
  FlowerServerNode server;  // client nodes: the server node they join
  flower::StackTLS tls;     // the stack's CA; the server node's certificate
  std::string nodeKey;      // client nodes: the SuperNode's private key
};

struct AgentRow {
  const char* command;       // the subcommand
  const char* summary;       // its one-line help
  const char* description;   // its long help
  const char* kind;          // "server" or "client"
  const char* portVariable;  // environment variable that fixes the port
  bool joinsServer;          // waits for the server node before starting
  const char* daemon;        // the Flower executable that owns the port
  bool front;                // other nodes reach the daemon through a front
  std::vector<std::string> (*daemonArgs)(const Node&);
  const char* plugin;  // the SuperExec's plugin type
  std::vector<std::string> (*superexecArgs)(const Node&);
  const char* registrationPath;
  json::Value (*registration)(const Node&);
};

// TLS with the stack's own CA, and only SuperNodes whose key was registered.
std::vector<std::string> SuperlinkArgs(const Node& n) {
  return {"--ssl-certfile",
          n.tls.certFile,
          "--ssl-keyfile",
          n.tls.keyFile,
          "--ssl-ca-certfile",
          n.tls.caFile,
          "--enable-supernode-auth",
          "--isolation",
          "process",
          "--host",
          n.listenHost,
          "--port",
          std::to_string(n.port),
          "--superexec-auth-secret-file",
          n.secretFile};
}

std::vector<std::string> SupernodeArgs(const Node& n) {
  return {"--root-certificates",
          n.tls.caFile,
          "--auth-supernode-private-key",
          n.nodeKey,
          "--superlink=" + JoinHostPort(n.server.IP, n.server.FleetAPIPort),
          "--isolation",
          "process",
          "--host",
          n.listenHost,
          "--port",
          std::to_string(n.port),
          "--ssl-certfile",
          n.tls.loopbackCertFile,
          "--ssl-keyfile",
          n.tls.loopbackKeyFile,
          "--ssl-ca-certfile",
          n.tls.caFile,
          "--superexec-auth-secret-file",
          n.secretFile};
}

// The SuperExec reaches its daemon's runtime API on loopback, over TLS with
// the stack's CA: on a node shared with other users, whatever else listens
// there cannot pass for the daemon.
std::vector<std::string> ServerAppExecArgs(const Node& n) {
  return {"--root-certificates",
          n.tls.caFile,
          "--plugin-type=serverapp",
          fmt::format("--runtime-api-address={}:{}", n.listenHost, n.port),
          "--superexec-auth-secret-file",
          n.secretFile};
}

std::vector<std::string> ClientAppExecArgs(const Node& n) {
  return {"--root-certificates",
          n.tls.caFile,
          "--plugin-type=clientapp",
          fmt::format("--runtime-api-address={}:{}", n.listenHost, n.port),
          "--superexec-auth-secret-file",
          n.secretFile};
}

// Flower serves its Fleet, ServerAppIO and Control APIs on one HTTP port,
// so the three ports registered are that one.
json::Value ServerRegistration(const Node& n) {
  return ServerRegisterRequest{n.ip, n.port, n.port, n.port}.ToJSON();
}

json::Value ClientRegistration(const Node& n) { return ClientRegisterRequest{n.ip}.ToJSON(); }

const AgentRow kAgents[] = {
    {"flowerserver", "Start Flower server stack (superlink + superexec)",
     "Start the Flower server stack on the master node.\n"
     "This runs superlink and superexec (serverapp plugin) and registers with the API server.",
     "server", "FLOWER_CONTROL_API_PORT", false, "flower-superlink", true, SuperlinkArgs,
     "serverapp", ServerAppExecArgs, "/api/flower/server", ServerRegistration},
    {"flowerclient", "Start Flower client stack (supernode + superexec)",
     "Start the Flower client stack on a worker node.\n"
     "This runs supernode and superexec (clientapp plugin) and connects to the server.",
     "client", "FLOWER_CLIENT_APP_IO_API_PORT", true, "flower-supernode", false, SupernodeArgs,
     "clientapp", ClientAppExecArgs, "/api/flower/client", ClientRegistration},
};

std::string HomeDir() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

std::string JobID() {
  const char* job = std::getenv("SLURM_JOB_ID");
  return job && *job ? job : "nojob";
}

// Starts a Flower executable detached, stdio on /dev/null, with the venv's
// bin first on PATH (Flower starts its app processes by bare name), Flower's
// phone-home features off and a Flower home of its own per job and node.
Result<pid_t> StartFlower(const std::string& name, const std::vector<std::string>& args,
                          const std::string& flwrHome) {
  const std::string path = FlowerBinPath(HomeDir(), name);
  const char* oldPath = std::getenv("PATH");
  process::Options opts;
  opts.output = process::Output::kDiscard;
  opts.extra_env = {
      fmt::format("PATH={}{}{}", DirName(path), oldPath && *oldPath ? ":" : "",
                  oldPath ? oldPath : ""),
      "FLWR_TELEMETRY_ENABLED=0",
      "FLWR_DISABLE_UPDATE_CHECK=1",
      "FLWR_HOME=" + flwrHome,
  };
  return process::Spawn(path, args, opts);
}

// The job's Flower home on this node, private to the user, and the SuperExec
// secret in it (fresh per job: the path has the job's ID).
Result<std::string> PrepareFlowerHome(const std::string& flwrHome) {
  if (Status st = CreatePrivateDirectory(flwrHome); !st.ok()) return st.error();
  const std::string secretFile = SuperExecSecretPath(flwrHome);
  auto secret = EnsureSecretFile(secretFile);
  if (!secret.ok()) return secret.error();
  return secretFile;
}

// Blocks until a process of `pid`'s tree listens at `host`:`port` or
// `timeout` passes. Something accepting there is not enough: on a node
// other users share, it may be theirs, and it would then serve this stack's
// apps or take its secrets. Fails at once when another process listens
// there or `pid` exits first.
Status WaitUntilHeld(const std::string& daemon, pid_t pid, const std::string& host, int64_t port,
                     milliseconds timeout) {
  const auto deadline = clock::now() + timeout;
  for (;;) {
    auto listeners = ListenersFor(host, static_cast<int>(port));
    if (!listeners.ok()) return listeners.error();
    if (!listeners->empty()) {
      const std::set<uint64_t> ours = SocketInodesOfTree(pid);
      bool held = false;
      for (const TCPListener& l : listeners.value()) {
        if (ours.count(l.inode) == 0) {
          return Error(fmt::format("{}:{} is held by another process (uid {}), not by {}", host,
                                   port, l.uid, daemon));
        }
        held = true;
      }
      if (held) return Status::Ok();
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return Error(fmt::format("{} exited ({}) before it listened on {}:{}", daemon,
                               WIFEXITED(status) ? fmt::format("status {}", WEXITSTATUS(status))
                                                 : fmt::format("signal {}", WTERMSIG(status)),
                               host, port));
    }
    if (clock::now() >= deadline) {
      return Error(fmt::format("{} did not listen on {}:{} within {} s", daemon, host, port,
                               std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    }
    std::this_thread::sleep_for(kProbeInterval);
  }
}

Result<FlowerServerNode> WaitForServerNode(const APIClient& client, milliseconds timeout) {
  const auto deadline = clock::now() + timeout;
  while (clock::now() < deadline) {
    // The control server holds the request until the server node is ready.
    auto reply = client.Get("/api/flower/server");
    if (reply.ok() && reply->status == 200) {
      auto v = json::DecodeFirst(reply->body);
      if (v.ok()) {
        auto node = FlowerServerNode::FromJSON(v.value());
        if (node.ok() && node->Status == "ready") return node;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return Error("timeout waiting for server node");
}

// The front of the server node: on the node's address at the SuperLink's
// port, letting in the owner with their proxy secret.
Result<FrontConfig> FrontFor(const Node& node) {
  const std::string caddy = CorvaneBinPath(HomeDir(), "caddy");
  if (auto secret = EnsureProxySecret(); !secret.ok()) return secret.error();
  auto secretFile = ProxySecretFilePath();
  if (!secretFile.ok()) return secretFile.error();
  FrontConfig config;
  config.listenHost = node.ip;
  config.port = node.port;
  config.upstream = fmt::format("{}:{}", node.listenHost, node.port);
  config.certFile = node.tls.certFile;
  config.keyFile = node.tls.keyFile;
  config.caFile = node.tls.caFile;
  auto legacy = CaddyWantsLegacyBasicAuth(caddy);
  if (!legacy.ok()) return legacy.error();
  config.legacyBasicAuth = legacy.value();
  auto hash = HashProxySecret(secretFile.value());
  if (!hash.ok()) return hash.error();
  config.passwordHash = hash.value();
  return config;
}

// A fresh key for this node's SuperNode, registered through the front's
// Control API with the owner's credentials: the SuperLink lets in no other.
Status JoinSuperLink(Node& node, const std::string& flwrHome) {
  if (struct stat st{}; ::stat(node.tls.caFile.c_str(), &st) != 0) {
    return Error(fmt::format("the stack's CA {}: {}", node.tls.caFile, strerror(errno)), errno);
  }
  auto key = flower::MakeSuperNodeKey(SuperNodeKeyPath(flwrHome));
  if (!key.ok()) return key.error();
  node.nodeKey = key->privateFile;
  auto secret = EnsureProxySecret();
  if (!secret.ok()) return secret.error();
  flower::ControlConnection connection{node.server.IP, node.server.ControlAPIPort, kProxyUser,
                                       secret.value(), node.tls.caFile};
  const std::string cliHome = FlowerCLIHomePath(flwrHome);
  Status registered = flower::RegisterSuperNodeKey(FlowerBinPath(HomeDir(), "flwr"), cliHome,
                                                   connection, key.value());
  // Its config holds the proxy secret and is needed no more.
  (void)RemoveTree(cliHome);
  return registered;
}

Status PostRegistration(const APIClient& client, const std::string& path, const json::Value& body) {
  auto reply = client.Post(path, body);
  if (!reply.ok()) return reply.error();
  if (reply->status != 200) {
    std::string text = reply->body;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return Error(fmt::format("server answered {}: {}", reply->status, text));
  }
  return Status::Ok();
}

// Asks `children` to stop, gives them a moment, then kills what is left.
void StopChildren(const std::vector<pid_t>& children) {
  for (pid_t pid : children) ::kill(pid, SIGTERM);
  auto deadline = clock::now() + std::chrono::seconds(3);
  size_t left = children.size();
  while (left > 0 && clock::now() < deadline) {
    pid_t r = ::waitpid(-1, nullptr, WNOHANG);
    if (r > 0) {
      --left;
    } else if (r < 0 && errno == ECHILD) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  for (pid_t pid : children) ::kill(pid, SIGKILL);
}

// What the agent wrote on the shared home for this job: its Flower home
// (SuperExec secret, SuperNode key, `flwr`'s config with the proxy secret)
// and, on the server node, the stack's TLS files. None may outlive the job.
void RemoveJobFiles(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    (void)RemoveTree(path);
    ::rmdir(DirName(path).c_str());  // the job's directory, once its last node is done
  }
}

// Blocks until SIGTERM, SIGINT or SIGHUP, then stops the Flower processes the
// agent started (they would retry for ever without their peers), removes the
// job's files and exits.
[[noreturn]] void BlockUntilKilled(const std::vector<pid_t>& children,
                                   const std::vector<std::string>& jobFiles) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  StopChildren(children);
  RemoveJobFiles(jobFiles);
  std::_Exit(128 + sig);
}

// The daemon's port: the row's variable when the job sets it, else a free
// one of this job's own, which nobody can take in advance the way they
// could a well-known one.
Result<int64_t> AgentPort(const AgentRow& row, const std::vector<std::string>& hosts) {
  const char* set = std::getenv(row.portVariable);
  if (set != nullptr && *set != '\0') {
    int64_t port = getEnvInt(row.portVariable, -1);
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

void RunAgent(const AgentRow& row) {
  const Logger logger = NewLogger(false);
  logger.Info("Starting Flower {} stack...", row.kind);
  std::vector<pid_t> children;
  std::vector<std::string> jobFiles;
  // Daemons the agent started, and the secrets it wrote, must not outlive a
  // failed start.
  auto fail = [&](const std::string& what, const std::string& why) {
    StopChildren(children);
    RemoveJobFiles(jobFiles);
    logger.Fatal("{}: {}", what, why);
  };

  const char* api = std::getenv("CORVANE_API_SERVER");
  if (api == nullptr || *api == '\0')
    logger.Fatal("CORVANE_API_SERVER environment variable not set");
  auto token = LoadAPIToken();
  auto client = APIClient::New(api, token.ok() ? token.value() : "", DefaultAPITrust());
  if (!client.ok()) fail("Failed to reach the control server", client.message());

  Node node;
  node.ip = getLocalIP();
  // A client's ClientAppIO API serves only its own SuperExec; other nodes
  // reach the server's SuperLink through its front.
  node.listenHost = "127.0.0.1";
  std::vector<std::string> hosts = {node.listenHost};
  if (row.front) hosts.push_back(node.ip);
  auto port = AgentPort(row, hosts);
  if (!port.ok()) fail("No port for " + std::string(row.daemon), port.message());
  node.port = port.value();
  // The job's own credential: the API token alone registers no node.
  const char* credentialFile = std::getenv(kJobCredentialFileVariable);
  if (credentialFile == nullptr || *credentialFile == '\0') {
    fail("No job credential",
         fmt::format("{} environment variable not set", kJobCredentialFileVariable));
  }
  auto credential = ReadSecretFile(credentialFile);
  if (!credential.ok()) fail("Failed to read the job credential", credential.message());
  client.value().SetHeader(kJobCredentialHeader, credential.value());
  const std::string nodeID = fmt::format("{}-{}", row.kind, Hostname());

  if (row.joinsServer) {
    logger.Info("Waiting for server node to be ready...");
    auto server = WaitForServerNode(client.value(), std::chrono::seconds(300));
    if (!server.ok()) fail("Server node not ready", server.message());
    node.server = server.value();
    logger.Success("Server node ready at {}", node.server.IP);
  }

  const std::string flwrHome = FlowerNodeHomePath(HomeDir(), JobID(), nodeID);
  jobFiles.push_back(flwrHome);
  auto secretFile = PrepareFlowerHome(flwrHome);
  if (!secretFile.ok()) fail("Failed to prepare the Flower home", secretFile.message());
  node.secretFile = secretFile.value();

  // Flower and Caddy would fail on their own, but later and in logs nobody
  // reads.
  for (const std::string& host : hosts) {
    if (Status st = CheckPortFree(host, static_cast<int>(node.port)); !st.ok()) {
      fail(fmt::format("Port {} on {} is taken before {} started", node.port, host, row.daemon),
           st.message());
    }
  }

  auto since = [](clock::time_point t) {
    return std::chrono::duration_cast<milliseconds>(clock::now() - t).count();
  };
  const std::string tlsDir = StackTLSDirPath(HomeDir(), JobID());
  if (row.front) {
    const auto making = clock::now();
    jobFiles.push_back(tlsDir);
    const char* scratch = std::getenv("TMPDIR");
    auto tls = flower::MakeStackTLS(tlsDir, node.ip, "openssl",
                                    scratch != nullptr && *scratch == '/' ? scratch : "/tmp");
    if (!tls.ok()) fail("Failed to make the stack's certificates", tls.message());
    node.tls = tls.value();
    logger.Success("Stack CA and certificate for {} ready after {} ms", node.ip, since(making));
  } else {
    const auto joining = clock::now();
    node.tls = flower::StackTLSFiles(tlsDir);
    if (Status st = JoinSuperLink(node, flwrHome); !st.ok()) {
      fail("Failed to register this SuperNode's key", st.message());
    }
    logger.Success("SuperNode key registered with the SuperLink at {} after {} ms", node.server.IP,
                   since(joining));
  }

  logger.Info("Starting {}...", row.daemon);
  const auto started = clock::now();
  auto daemon = StartFlower(row.daemon, row.daemonArgs(node), flwrHome);
  if (!daemon.ok()) fail(fmt::format("Failed to start {}", row.daemon), daemon.message());
  children.push_back(daemon.value());
  const milliseconds readyWithin{1000 *
                                 getEnvInt("CORVANE_FLOWER_READY_TIMEOUT", kDefaultReadySeconds)};

  // The front's password hash costs a bcrypt round: made while Flower boots.
  FrontConfig front;
  if (row.front) {
    const auto hashing = clock::now();
    auto config = FrontFor(node);
    if (!config.ok()) fail("Failed to prepare the front", config.message());
    front = config.value();
    logger.Info("Front credentials ready after {} ms", since(hashing));
  }
  if (Status st =
          WaitUntilHeld(row.daemon, daemon.value(), node.listenHost, node.port, readyWithin);
      !st.ok()) {
    fail(fmt::format("{} never became ready", row.daemon), st.message());
  }
  logger.Success("{} listens on {}:{} after {} ms (PID: {})", row.daemon, node.listenHost,
                 node.port, since(started), daemon.value());

  if (row.front) {
    // No front, no stack: the SuperLink is never offered open instead.
    const auto frontStarted = clock::now();
    auto pid = StartFront(CorvaneBinPath(HomeDir(), "caddy"), FrontDirPath(flwrHome), front);
    if (!pid.ok()) fail("Failed to start the front", pid.message());
    children.push_back(pid.value());
    if (Status st =
            WaitUntilHeld("the front (caddy)", pid.value(), node.ip, node.port, readyWithin);
        !st.ok()) {
      fail("The front never became ready", st.message());
    }
    logger.Success("Front listens on {}:{} after {} ms (PID: {})", node.ip, node.port,
                   since(frontStarted), pid.value());
  }

  logger.Info("Starting flower-superexec ({})...", row.plugin);
  auto superexec = StartFlower("flower-superexec", row.superexecArgs(node), flwrHome);
  if (!superexec.ok()) fail("Failed to start flower-superexec", superexec.message());
  children.push_back(superexec.value());
  logger.Success("Superexec started (PID: {})", superexec.value());

  // The control server counts every accepted registration as one ready node
  // and expects one per node, so this is the only one sent.
  if (Status st = PostRegistration(client.value(), row.registrationPath, row.registration(node));
      !st.ok()) {
    fail(fmt::format("Failed to register {} node", row.kind), st.message());
  }
  logger.Success("Flower {} stack is ready!", row.kind);
  BlockUntilKilled(children, jobFiles);
}

void Attach(CLI::App& root, const AgentRow& row) {
  CLI::App* cmd = root.add_subcommand(row.command, row.summary);
  SetLongDescription(cmd, row.description);
  // Positional words are accepted and ignored; unknown flags stay errors.
  static std::vector<std::string> ignoredWords;
  cmd->add_option("args", ignoredWords)->group("");
  cmd->callback([&row] { RunAgent(row); });
}

}  // namespace

void AttachFlowerServer(CLI::App& root) { Attach(root, kAgents[0]); }
void AttachFlowerClient(CLI::App& root) { Attach(root, kAgents[1]); }

}  // namespace corvane::cmd
