#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/path.h"
#include "util/result.h"

namespace corvane::home {

// Everything under the home is the user's alone: on a shared login node it
// holds the API token, the proxy secret, job scripts and the Flower apps
// unpacked for runs, none of which other users may read.
constexpr mode_t kHomeDirMode = 0700;
constexpr mode_t kHomeFileMode = 0600;

// $HOME/.corvane and its fixed sub-directories. HOME unset or empty fails
// with "failed to get home directory: ...".
Result<std::string> GetCorvaneHome();
Result<std::string> GetCorvaneTempDir();  // created on every call
Result<std::string> GetCorvaneBinDir();
Result<std::string> GetCorvaneDataDir();
Result<std::string> GetCorvaneLogsDir();
Result<std::string> GetCorvaneConfigDir();
Result<std::string> GetCorvaneRunDir();  // private sockets and the server's lock
Result<std::string> GetCorvaneVenvDir();
Result<std::string> GetFlowerAIVenvPath();

// Files under the home, each named here and nowhere else.
Result<std::string> ConfigFilePath();        // config/corvane.json
Result<std::string> APITokenFilePath();      // config/api_token
Result<std::string> ProxySecretFilePath();   // config/proxy_secret
Result<std::string> CaddyfilePath();         // config/Caddyfile
Result<std::string> CaddyAdminSocketPath();  // run/caddy-admin.sock
Result<std::string> APISocketPath();         // run/api.sock
Result<std::string> ServerLockPath();        // run/server.lock
Result<std::string> StackStateFilePath();    // data/stack.json
Result<std::string> RunsHelperScriptPath();  // tmp/flower_runs_helper.py, the runs' reader

// The login node's TLS files (config/tls): the CA the clients and agents pin,
// and the certificate and key the control API and the login proxy present.
Result<std::string> LoginTLSDirPath();  // config/tls
Result<std::string> LoginCAPath();      // config/tls/ca.crt
Result<std::string> LoginCertPath();    // config/tls/login.crt
Result<std::string> LoginKeyPath();     // config/tls/login.key

// The home and each of its fixed sub-directories, the home first.
Result<std::vector<std::string>> CorvaneDirectories();
// The configuration files to keep private, the API token's excepted: a token
// others could read may be known already, so it is refused, not hidden.
Result<std::vector<std::string>> PrivateConfigFiles();

// A stack job's output ("out") or error ("err") file in the logs directory:
// JobLogName("7", "out") is "flower-stack-7.out"; SLURM's "%j" works as the
// job ID inside a job script.
std::string JobLogName(std::string_view jobID, std::string_view stream);

// A name that may stand as one component of a path: [A-Za-z0-9._-] only,
// neither "." nor "..". Job IDs and host names from a peer must be one.
bool IsPlainName(std::string_view name);

// One stack job's node logs, "<home>/.corvane/logs/flower-stack-<job>", and
// one node's file in it, "<dir>/<host>.log": what the agent on `host` and
// its Flower processes wrote. A job or host that is no plain name is refused.
Result<std::string> NodeLogDirPath(std::string_view job);
Result<std::string> NodeLogPath(std::string_view job, std::string_view host);

// "<home>/.corvane/venv/flowerai-env/bin/<name>" for a given $HOME, which may
// be empty on a compute node with no HOME.
std::string FlowerBinPath(std::string_view home, std::string_view name);

// "<home>/.corvane/bin/<name>": Caddy, and the agents themselves.
std::string CorvaneBinPath(std::string_view home, std::string_view name);

// A job's Flower home on one node, "<home>/.corvane/tmp/flwr/<job>/<node>",
// and what an agent keeps in it: the SuperExec secret its Flower processes
// share, the directory of the server node's front and a client node's
// SuperNode key.
std::string FlowerNodeHomePath(std::string_view home, std::string_view job, std::string_view node);
std::string SuperExecSecretPath(std::string_view flowerNodeHome);
std::string FrontDirPath(std::string_view flowerNodeHome);
std::string SuperNodeKeyPath(std::string_view flowerNodeHome);

// All a job keeps on the shared home, "<home>/.corvane/tmp/flwr/<job>":
// removed when the job ends. A job ID that is no plain name is refused.
Result<std::string> FlowerJobDirPath(std::string_view job);

// The TLS files a job's nodes and the login proxy share,
// "<home>/.corvane/tmp/flwr/<job>/tls".
std::string StackTLSDirPath(std::string_view home, std::string_view job);
// The same for the current HOME.
Result<std::string> StackTLSDirPath(std::string_view job);

// A stack's private directory, "<home>/.corvane/tmp/jobs/<key>" (`key`
// names one spin, made before SLURM gives the job its ID), and the
// registration credential its agents present, "<dir>/credential".
Result<std::string> JobPrivateDirPath(std::string_view key);
std::string JobCredentialPath(std::string_view jobDir);

}  // namespace corvane::home
