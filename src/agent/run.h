#pragma once

// The node agents: `corvane flowerserver` on a stack's first node and
// `corvane flowerclient` on the others. One routine, driven by a row per
// kind of node: start the Flower daemon on a port of the job's own, wait
// until the daemon itself listens there, start its SuperExec, register with
// the control server, then wait to be stopped.

#include <string>
#include <vector>

#include "agent/flower_args.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::agent {

struct Run;

// A node kind's own part of the routine; an error's message says what
// failed and why.
using Step = Status (*)(Run&);

struct AgentRow {
  const char* command;       // the subcommand
  const char* summary;       // its one-line help
  const char* description;   // its long help
  const char* kind;          // "server" or "client"
  const char* portVariable;  // environment variable that fixes the port
  const char* daemon;        // the Flower executable that owns the port
  const char* plugin;        // the SuperExec's plugin type
  const char* registrationPath;
  // Where the daemon's port must be free: loopback, and the node's address
  // when other nodes reach it there.
  std::vector<std::string> (*portHosts)(const Node&);
  // Once the Flower home is made and its processes begin loading: what
  // the node needs from the others.
  Step join;
  // Before the daemon starts: the stack's TLS, made or joined.
  Step prepare;
  // While the daemon boots: slow work that does not need it listening,
  // such as the front the other nodes reach it through.
  Step whileBooting;
  std::vector<std::string> (*daemonArgs)(const Node&);
  std::vector<std::string> (*superexecArgs)(const Node&);
  json::Value (*registration)(const Node&);
};

extern const AgentRow kServerAgent;
extern const AgentRow kClientAgent;

// Runs the agent of `row` to its end: it never returns, it exits when
// stopped or on the first failure, leaving nothing it started behind.
[[noreturn]] void RunAgent(const AgentRow& row);

}  // namespace corvane::agent
