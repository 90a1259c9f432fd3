/*
 * Turns a filled-in Node into argument vectors, one element per argument. The daemons share one
 * builder and the SuperExecs another, so both sides of a pair name the same listenHost, port and
 * secretFile. Nothing is checked here: a field still empty goes out as it is, so the TLS files,
 * and for a SuperNode its key and server address, must be set first.
 */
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

// `head`, then where the daemon serves its apps, then `tail`.
std::vector<std::string> DaemonArgs(std::vector<std::string> head, const Node& n,
                                    const std::vector<std::string>& tail) {
  for (std::string arg : {"--isolation", "process", "--host"}) head.push_back(std::move(arg));
  head.push_back(n.listenHost);
  head.push_back("--port");
  head.push_back(std::to_string(n.port));
  head.insert(head.end(), tail.begin(), tail.end());
  head.push_back("--superexec-auth-secret-file");
  head.push_back(n.secretFile);
  return head;
}

}  // namespace

std::vector<std::string> SuperlinkArgs(const Node& n) {
  return DaemonArgs({"--ssl-certfile", n.tls.certFile, "--ssl-keyfile", n.tls.keyFile,
                     "--ssl-ca-certfile", n.tls.caFile, "--enable-supernode-auth"},
                    n, {});
}

std::vector<std::string> SupernodeArgs(const Node& n) {
  // Two TLS roles: the head's caFile checks the SuperLink, while the loopback pair in the tail is
  // what this daemon shows its own SuperExec.
  return DaemonArgs({"--root-certificates", n.tls.caFile, "--auth-supernode-private-key", n.nodeKey,
                     "--superlink=" + JoinHostPort(n.server.IP, n.server.FleetAPIPort)},
                    n,
                    {"--ssl-certfile", n.tls.loopbackCertFile, "--ssl-keyfile",
                     n.tls.loopbackKeyFile, "--ssl-ca-certfile", n.tls.caFile});
}

std::vector<std::string> ServerAppExecArgs(const Node& n) { return SuperExecArgs(n, "serverapp"); }

std::vector<std::string> ClientAppExecArgs(const Node& n) { return SuperExecArgs(n, "clientapp"); }

}  // namespace corvane::agent
