#include "flower/supernode_key.h"
#include "util/strings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "util/file.h"
#include "util/netinfo.h"
#include "util/path.h"
#include "util/process.h"
#include "util/toml.h"

namespace corvane::flower {
namespace {}  // namespace

Result<SuperNodeKey> MakeSuperNodeKey(const std::string& path, const std::string& sshKeygen) {
  SuperNodeKey key{path, path + ".pub"};
  // ssh-keygen asks before overwriting; a key left by an earlier attempt is
  // not reused, since it may already be registered.
  for (const std::string& f : {key.privateFile, key.publicFile}) ::unlink(f.c_str());
  process::Options options;
  options.timeout = std::chrono::seconds(30);
  process::Completed done;
  if (Status st = process::Run(sshKeygen,
                               {"-q", "-t", "ecdsa", "-b", "384", "-N", "", "-C",
                                "corvane-supernode", "-f", key.privateFile},
                               options, &done);
      !st.ok()) {
    return Error(fmt::format("ssh-keygen: {}{}{}", st.message(),
                             TrimSpace(done.output).empty() ? "" : ": ", TrimSpace(done.output)));
  }
  if (::chmod(key.privateFile.c_str(), 0600) != 0) {
    return Error(fmt::format("chmod {}: {}", key.privateFile, strerror(errno)), errno);
  }
  return key;
}

std::string FlowerCLIConfig(const ControlConnection& c) {
  const std::string address =
      fmt::format("{}:{}@{}", c.user, c.secret, JoinHostPort(c.host, c.port));
  return fmt::format("[superlink.corvane]\naddress = {}\nroot-certificates = {}\n",
                     toml::Quote(address), toml::Quote(c.caFile));
}

Status RegisterSuperNodeKey(const std::string& flwr, const std::string& cliHome,
                            const ControlConnection& connection, const SuperNodeKey& key,
                            std::chrono::milliseconds timeout) {
  if (Status st = CreatePrivateDirectory(cliHome); !st.ok()) return st;
  if (Status st =
          WriteFile(JoinPath({cliHome, "config.toml"}), FlowerCLIConfig(connection), 0600, 0700);
      !st.ok()) {
    return st;
  }
  process::Options options;
  options.cwd = cliHome;  // flwr looks for a project in its working directory
  options.timeout = timeout;
  // Its venv first on PATH, as for every Flower process.
  const char* path = std::getenv("PATH");
  options.extra_env = {
      fmt::format("PATH={}{}{}", DirName(flwr), path && *path ? ":" : "", path ? path : ""),
      "FLWR_HOME=" + cliHome, "FLWR_TELEMETRY_ENABLED=0", "FLWR_DISABLE_UPDATE_CHECK=1"};
  process::Completed done;
  Status st =
      process::Run(flwr, {"supernode", "register", key.publicFile, "corvane"}, options, &done);
  // flwr's output is never passed on: it names the address with the proxy
  // secret in it, in whatever form flwr chose to print it.
  if (!st.ok()) return Error(fmt::format("flwr supernode register: {}", st.message()));
  return Status::Ok();
}

}  // namespace corvane::flower
