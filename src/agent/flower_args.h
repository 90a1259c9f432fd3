#pragma once

// The command lines of the Flower processes a node agent starts.

#include <cstdint>
#include <string>
#include <vector>

#include "api/wire.h"
#include "flower/stack_tls.h"

namespace corvane::agent {

// What the agent knows of the node it runs on, filled in as it goes.
struct Node {
  std::string ip;                // this node's address on the cluster network
  std::string hostname;          // this node's name, when it is a plain one
  std::string listenHost;        // where the daemon's API listens: loopback
  int64_t port = 0;              // the daemon's API port
  std::string secretFile;        // shared by the daemon and its SuperExec
  api::FlowerServerNode server;  // client nodes: the server node they join
  flower::StackTLS tls;          // the stack's CA; the server node's certificate
  std::string nodeKey;           // client nodes: the SuperNode's private key
};

// TLS with the stack's own CA, and only SuperNodes whose key was registered.
std::vector<std::string> SuperlinkArgs(const Node& n);
std::vector<std::string> SupernodeArgs(const Node& n);

// The SuperExec reaches its daemon's runtime API on loopback, over TLS with
// the stack's CA: on a node shared with other users, whatever else listens
// there cannot pass for the daemon.
std::vector<std::string> ServerAppExecArgs(const Node& n);
std::vector<std::string> ClientAppExecArgs(const Node& n);

}  // namespace corvane::agent
