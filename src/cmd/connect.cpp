// `corvane connect`: names the login node's proxy to the Flower Control API as
// the SuperLink "corvane" in the user's Flower configuration, so `flwr run`
// reaches the running stack without the user writing TOML by hand.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/wire.h"
#include "client/commands.h"
#include "cmd/root.h"
#include "flower/credential_store.h"
#include "home/paths.h"
#include "setup/flower_config.h"
#include "util/file.h"
#include "util/logger.h"
#include "util/toml.h"

namespace corvane::cmd {
namespace {

constexpr const char* kSuperlinkName = "corvane";
// The proxy's basic-auth user; the password is the proxy secret.
constexpr const char* kProxyUser = "corvane";

const char* const kConnectLong =
    "Add the SuperLink \"corvane\" to your Flower configuration ($FLWR_HOME/config.toml, else\n"
    "~/.flwr/config.toml) so that `flwr run <app> corvane` reaches the running stack through\n"
    "the Corvane proxy on this login node.\n\n"
    "Only the [superlink.corvane] table is written; every other line of the file stays as it\n"
    "was. \"corvane\" becomes the default SuperLink only when none is set, or with --default.\n"
    "The proxy's password goes into Flower's credential store (credentials.yaml next to\n"
    "config.toml, readable by you only), from which flwr sends it: never in the address,\n"
    "which flwr prints. The configuration is kept readable by you only (0600) as well.\n"
    "Running it again with the same settings changes nothing.";

struct ConnectOptions {
  int port = 9093;
  bool makeDefault = false;
  // A named stack's SuperLink, "corvane-NAME", at the port the server gave
  // it (unless --port says); empty: "corvane", the default stack's.
  std::string stack;
  bool portGiven = false;
  client::ClientOptions client;
};

bool UrlSafe(const std::string& s) {
  for (unsigned char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '.' && c != '_' && c != '~') return false;
  }
  return !s.empty();
}

// The proxy secret file, checked: one line that goes into basic credentials,
// so only URL-safe characters are taken. Its text stays in the file: Flower's
// store reads it from there.
std::string CheckProxySecret(const Logger& logger) {
  auto path = home::ProxySecretFilePath();
  if (!path.ok()) logger.Fatal("Failed to find the proxy secret: {}", path.message());
  auto text = ReadFile(path.value());
  if (!text.ok()) {
    if (text.error().IsNotFound()) {
      logger.Fatal("No proxy secret at {}: run 'corvane init', then 'corvane start', first",
                   path.value());
    }
    logger.Fatal("Failed to read the proxy secret: {}", text.message());
  }
  std::string secret = text.value().substr(0, text.value().find('\n'));
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  if (!UrlSafe(secret)) {
    logger.Fatal(
        "The proxy secret in {} is not one line of letters, digits, '-', '.', '_' or "
        "'~'; remove the file and run 'corvane start' to make a new one",
        path.value());
  }
  return path.value();
}

// Edits the file a symbolic link points to, so a linked configuration stays
// linked.
std::string ResolveLink(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

void RunConnect(ConnectOptions opts) {
  const Logger logger = NewLogger(false);
  std::string superlinkName = kSuperlinkName;
  if (!opts.stack.empty()) {
    if (!api::IsStackName(opts.stack)) {
      logger.Fatal("\"{}\" is no stack name: 1 to 32 of a-z, 0-9 and -", EscapeForLog(opts.stack));
    }
    superlinkName = fmt::format("{}-{}", kSuperlinkName, opts.stack);
    if (!opts.portGiven) {
      auto port = client::StackProxyPort(opts.client, opts.stack);
      if (!port.ok()) logger.Fatal("{}", port.message());
      opts.port = static_cast<int>(port.value());
    }
  }
  const std::string secretFile = CheckProxySecret(logger);

  auto configPath = setup::FlowerConfigPath();
  if (!configPath.ok()) logger.Fatal("{}", configPath.message());
  const std::string path = ResolveLink(configPath.value());

  std::string current;
  auto read = ReadFile(path);
  if (read.ok()) {
    current = read.value();
  } else if (!read.error().IsNotFound()) {
    logger.Fatal("Failed to read the Flower configuration: {}", read.message());
  }

  // flwr checks the proxy against the login node's CA alone, so a stranger
  // on the port cannot prove himself and never receives the password.
  auto ca = home::LoginCAPath();
  if (!ca.ok()) logger.Fatal("Failed to find the login node's CA: {}", ca.message());
  struct stat caStat;
  if (::stat(ca.value().c_str(), &caStat) != 0) {
    logger.Fatal("No login node CA at {}: run 'corvane init' or 'corvane start' first", ca.value());
  }
  const std::string address = fmt::format("127.0.0.1:{}", opts.port);
  const std::vector<std::string> entry = {
      "address = " + toml::Quote(address),
      "root-certificates = " + toml::Quote(ca.value()),
  };
  auto edit = setup::SetSuperlink(current, superlinkName, entry, opts.makeDefault);
  if (!edit.ok()) {
    logger.Fatal("Failed to update the Flower configuration {}: {}", path, edit.message());
  }

  // The credentials first: an address without them would only be refused.
  // They go next to the configuration, in a directory made private when new.
  if (Status st = CreateDirectory(configPath->substr(0, configPath->rfind('/')), 0700); !st.ok()) {
    logger.Fatal("Failed to make the Flower configuration's directory: {}", st.message());
  }
  const char* home = std::getenv("HOME");
  const std::string python = home::FlowerBinPath(home ? home : "", "python");
  if (Status st = flower::StoreProxyToken(python, address, kProxyUser, secretFile); !st.ok()) {
    logger.Fatal("{} (is Flower installed? run 'corvane init')", st.message());
  }

  if (edit->text != current || !read.ok()) {
    // Private from its first byte, as older entries held the password.
    if (Status st = WriteFile(path, edit->text, 0600, 0700); !st.ok()) {
      logger.Fatal("Failed to write the Flower configuration: {}", st.message());
    }
  }
  struct stat st;
  const bool loose = ::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) != 0600;
  if (loose && ::chmod(path.c_str(), 0600) != 0) {
    logger.Fatal("Failed to make {} private: {}", path, std::strerror(errno));
  }

  if (edit->tableAdded) {
    logger.Success("Added SuperLink \"{}\" to {}", superlinkName, path);
  } else if (edit->tableChanged) {
    logger.Success("Updated SuperLink \"{}\" in {}", superlinkName, path);
  } else {
    logger.Success("SuperLink \"{}\" in {} is up to date", superlinkName, path);
  }
  if (loose) logger.Warning("{} was open to other users; now only you can read it (0600)", path);
  logger.Info(
      "  Address: {}, the Corvane proxy (user {}, password from {}, kept in Flower's credential "
      "store)",
      address, kProxyUser, secretFile);
  if (edit->defaultChanged) {
    logger.Success("\"{}\" is now the default SuperLink", superlinkName);
  } else if (!edit->otherDefault.empty()) {
    logger.Info(
        "The default SuperLink stays \"{}\"; name \"{}\" in flwr commands or run "
        "'corvane connect --default'",
        edit->otherDefault, superlinkName);
  }

  logger.Info("\nNext, with a stack running ('corvane spin'), from your Flower app's directory:");
  logger.Info("  {} run . {} --stream", home::FlowerBinPath(home ? home : "", "flwr"),
              superlinkName);
}

}  // namespace

void AttachConnect(CLI::App& root) {
  static ConnectOptions opts;
  CLI::App* cmd = root.add_subcommand("connect", "Add the Corvane SuperLink to your Flower config");
  SetLongDescription(cmd, kConnectLong);
  cmd->add_option("stack", opts.stack,
                  "A named stack: its SuperLink is \"corvane-NAME\", at its own proxy port");
  auto* port = cmd->add_option("--port", opts.port,
                               "Port of the Corvane proxy on this login node (for a named stack: "
                               "the one the server gave it)");
  port->capture_default_str()->check(CLI::Range(1, 65535));
  cmd->add_option("--server", opts.client.server,
                  "The control server that names a stack's port (as for the client commands)");
  cmd->add_flag("--default", opts.makeDefault,
                "Make \"corvane\" the default SuperLink even when another one is");
  cmd->callback([port] {
    opts.portGiven = port->count() > 0;
    RunConnect(opts);
  });
}

}  // namespace corvane::cmd
