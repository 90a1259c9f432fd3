#include "agent/flower_args.h"

#include <fmt/format.h>

#include "util/netinfo.h"

namespace corvane::agent {
namespace {

std::vector<std::string> SuperExecArgs(const Node& n, const char* plugin) {
  return {"--root-certificates",
          n.tls.caFile,
          fmt::format("--plugin-type={}", plugin),
          fmt::format("--runtime-api-address={}:{}", n.listenHost, n.port),
          "--superexec-auth-secret-file",
          n.secretFile};
}

}  // namespace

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

std::vector<std::string> ServerAppExecArgs(const Node& n) { return SuperExecArgs(n, "serverapp"); }

std::vector<std::string> ClientAppExecArgs(const Node& n) { return SuperExecArgs(n, "clientapp"); }

}  // namespace corvane::agent
