/*
 * Makes sure the bin directory holds a Caddy that runs, building one with the Go toolchain if
 * needed. A binary that answers its version command ends the work early; otherwise go installs
 * xcaddy, and xcaddy builds Caddy for the platform uname reports. Each step needs the one before
 * it, so a failure returns at once, except for the closing version check, which only warns.
 */
#include "proxy/build.h"
#include "util/strings.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "home/paths.h"
#include "util/file.h"
#include "util/process.h"
#include "util/progress.h"

namespace corvane::proxy {
namespace {

// "@latest" makes go install resolve the version at install time and ignore any go.mod in the
// current directory. It also means two installs may use different xcaddy versions.
constexpr const char* kXcaddyPackage = "github.com/caddyserver/xcaddy/cmd/xcaddy@latest";

// The Go toolchain's names for this machine, from uname.
struct GoPlatform {
  std::string os;
  std::string arch;
};

// Exact names are tested before the "arm" prefix, which would otherwise turn "arm64" into "arm".
// The prefix catches the 32-bit variants: "armv7l" becomes "arm". A name not listed goes through
// unchanged, leaving Go to accept or reject it.
std::string GoArchOf(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return "amd64";
  if (machine == "aarch64" || machine == "arm64" || machine == "aarch64_be") return "arm64";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") {
    return "386";
  }
  if (machine.substr(0, 3) == "arm") return "arm";
  if (machine == "ppc64le") return "ppc64le";
  if (machine == "ppc64") return "ppc64";
  if (machine == "s390x") return "s390x";
  if (machine == "riscv64") return "riscv64";
  if (machine == "loongarch64") return "loong64";
  if (machine == "mips64") return "mips64";
  if (machine == "mips") return "mips";
  return std::string(machine);
}

// Go spells system names in lower case, so "Linux" becomes "linux". If uname fails, the build goes
// ahead for linux/amd64.
GoPlatform HostPlatform() {
  struct utsname u;
  if (::uname(&u) != 0) return {"linux", "amd64"};
  return {AsciiLower(u.sysname), GoArchOf(u.machine)};
}

// For the version checks, whose output is logged as the version and should not have stderr mixed
// in.
process::Options StdoutOnly() {
  process::Options o;
  o.output = process::Output::kStdoutOnly;
  return o;
}

}  // namespace

Status InstallCaddy(const Logger& logger) {
  auto bin = home::GetCorvaneBinDir();
  if (!bin.ok()) return Error::Wrap("failed to get bin directory", bin.error());
  const std::string binDir = bin.value();
  if (Status st = CreateDirectory(binDir, home::kHomeDirMode); !st.ok()) {
    return Error::Wrap("failed to create bin directory", st.error());
  }
  const std::string caddyPath = JoinPath({binDir, "caddy"});

  if (PathExists(caddyPath)) {
    logger.Info("Caddy already installed at: {}", caddyPath);
    process::Completed probe;
    if (process::Run(caddyPath, {"version"}, StdoutOnly(), &probe).ok()) {
      logger.Success("Caddy version: {}", probe.output);
      return Status::Ok();
    }
    // A file that does not run is rebuilt over.
  }

  logger.Info("Installing Caddy from source...");
  // Looked up only now, so a machine with a working Caddy needs no Go toolchain.
  auto go = process::LookPath("go");
  if (!go.ok()) return Error("go is not installed or not in PATH - required to build Caddy");

  logger.Info("Installing xcaddy build tool...");
  process::Options install;
  // The user's GOBIN must not send xcaddy elsewhere.
  install.extra_env = {fmt::format("GOBIN={}", binDir)};
  process::Completed done;
  Status st;
  {
    // The inner block ends the progress scope before the result is examined and logged.
    ProgressScope progress("Installing xcaddy");
    st = process::Run(go.value(), {"install", kXcaddyPackage}, install, &done);
  }
  if (!st.ok()) {
    logger.Debug("xcaddy install output: {}", done.output);
    return Error::Wrap("failed to install xcaddy", st.error());
  }
  const std::string xcaddyPath = JoinPath({binDir, "xcaddy"});

  logger.Info("Building Caddy (this may take a few minutes)...");
  auto tmp = home::GetCorvaneTempDir();
  if (!tmp.ok()) return Error::Wrap("failed to get temp directory", tmp.error());
  // The build directory stays in place afterwards; a later build uses the same one.
  const std::string buildDir = JoinPath({tmp.value(), "caddy-build"});
  if (Status dirSt = CreateDirectory(buildDir, home::kHomeDirMode); !dirSt.ok()) {
    return Error::Wrap("failed to create build directory", dirSt.error());
  }

  const GoPlatform platform = HostPlatform();
  process::Options build;
  build.cwd = buildDir;
  // Always for this machine, whatever the user cross-compiles for.
  build.extra_env = {fmt::format("GOOS={}", platform.os), fmt::format("GOARCH={}", platform.arch)};
  logger.Info("Building Caddy for {}/{}...", platform.os, platform.arch);
  {
    ProgressScope progress("Building Caddy");
    // The output goes straight to the final path, replacing a binary that failed the probe above.
    st = process::Run(xcaddyPath, {"build", "--output", caddyPath}, build, &done);
  }
  if (!st.ok()) {
    logger.Debug("Build output: {}", done.output);
    // The build output is put in the error itself, so the cause can be seen without debug logging.
    return Error::WrapWith(
        fmt::format("failed to build Caddy: {}\nOutput: {}", st.message(), done.output),
        st.error());
  }

  // A zero exit from xcaddy is not taken as proof; the file must exist before its mode is set.
  struct stat info;
  if (::stat(caddyPath.c_str(), &info) != 0) {
    return Error::Wrap("caddy binary not found after build",
                       Error(fmt::format("stat {}: {}", caddyPath, strerror(errno)), errno));
  }
  if (::chmod(caddyPath.c_str(), 0755) != 0) {
    return Error::Wrap("failed to make Caddy executable",
                       Error(fmt::format("chmod {}: {}", caddyPath, strerror(errno)), errno));
  }

  process::Completed check;
  // A failure here still returns Ok, as the binary is in place. The next InstallCaddy call probes
  // it again and rebuilds if it still does not run.
  if (Status v = process::Run(caddyPath, {"version"}, StdoutOnly(), &check); !v.ok()) {
    logger.Warning("Caddy installed but version check failed: {}", v.message());
  } else {
    logger.Success("Caddy installed successfully: {}", check.output);
  }
  logger.Info("Caddy binary: {}", caddyPath);
  return Status::Ok();
}

}  // namespace corvane::proxy
