#include "proxy/front.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "proxy/caddyfile.h"
#include "util/file.h"
#include "util/netinfo.h"
#include "util/path.h"
#include "util/process.h"

namespace corvane::proxy {

Result<std::string> FrontCaddyfile(const FrontConfig& c) {
  if (Status st = caddyfile::CheckTarget(JoinHostPort(c.listenHost, c.port)); !st.ok()) {
    return st.error();
  }
  if (Status st = caddyfile::CheckTarget(c.upstream); !st.ok()) return st.error();
  for (const std::string* file : {&c.certFile, &c.keyFile, &c.caFile}) {
    if (Status st = caddyfile::CheckFileToken(*file); !st.ok()) return st.error();
  }
  caddyfile::ControlAccess access{c.listenHost, c.passwordHash, c.legacyBasicAuth, "", ""};
  // The same checks as the login proxy's snippet; its text is not wanted.
  if (auto block = caddyfile::ControlAccessBlock(access); !block.ok()) return block.error();
  // The SuperLink refuses any Authorization but its own Bearer tokens, so
  // the owner's basic credentials end here.
  // The site matches any Host: the login proxy passes on the one `flwr` sent
  // it. Clients that dial the address send no SNI; Caddy then picks the
  // certificate by the address they reached.
  return fmt::format(
      "{{\n\tadmin off\n\tauto_https off\n\tservers {{\n\t\tprotocols h1 h2\n\t}}\n}}\n"
      "https://:{port} {{\n\tbind {host}\n\ttls {cert} {key}\n"
      "\thandle /v1/fleet/* {{\n\t\treverse_proxy https://{up} {{\n{trust}\t\t}}\n\t}}\n"
      "\thandle /v1/control/* {{\n\t\t{auth} {{\n\t\t\tcorvane {hash}\n\t\t}}\n"
      "\t\treverse_proxy https://{up} {{\n\t\t\theader_up -Authorization\n{trust}\t\t}}\n"
      "\t}}\n"
      "\thandle {{\n\t\trespond 404\n\t}}\n}}\n",
      fmt::arg("port", c.port), fmt::arg("host", c.listenHost),
      fmt::arg("cert", caddyfile::Token(c.certFile)), fmt::arg("key", caddyfile::Token(c.keyFile)),
      fmt::arg("up", c.upstream), fmt::arg("trust", caddyfile::UpstreamTLS(c.caFile)),
      fmt::arg("auth", caddyfile::BasicAuthDirective(c.legacyBasicAuth)),
      fmt::arg("hash", c.passwordHash));
}

Result<pid_t> StartFront(const std::string& caddyPath, const std::string& dir,
                         const FrontConfig& config) {
  auto text = FrontCaddyfile(config);
  if (!text.ok()) return text.error();
  if (Status st = CreatePrivateDirectory(dir); !st.ok()) return st.error();
  const std::string file = JoinPath({dir, "Caddyfile"});
  if (Status st = WriteFile(file, text.value(), 0600, 0700); !st.ok()) return st.error();
  process::Options options;
  options.cwd = dir;
  options.output = process::Output::kDiscard;
  // Nodes share HOME; Caddy's default data and config homes would be shared too.
  options.extra_env = {"XDG_DATA_HOME=" + JoinPath({dir, "data"}),
                       "XDG_CONFIG_HOME=" + JoinPath({dir, "config"})};
  return process::Spawn(caddyPath, {"run", "--config", file, "--adapter", "caddyfile"}, options);
}

}  // namespace corvane::proxy
