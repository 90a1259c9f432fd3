#include "home/paths.h"

#include <cstdlib>
#include <vector>

#include "util/file.h"
#include "util/path.h"

namespace corvane {

Result<std::string> GetCorvaneHome() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Error::Wrap("failed to get home directory", Error("$HOME is not defined"));
  }
  return JoinPath({home, ".corvane"});
}

namespace {
Result<std::string> UnderHome(std::string_view name) {
  auto home = GetCorvaneHome();
  if (!home.ok()) return home.error();
  return JoinPath({home.value(), name});
}
}  // namespace

Result<std::string> GetCorvaneTempDir() {
  auto dir = UnderHome("tmp");
  if (!dir.ok()) return dir;
  if (Status st = CreateDirectory(dir.value()); !st.ok()) {
    return Error::Wrap("failed to create temp directory", st.error());
  }
  return dir;
}

Result<std::string> GetCorvaneBinDir() { return UnderHome("bin"); }
Result<std::string> GetCorvaneDataDir() { return UnderHome("data"); }
Result<std::string> GetCorvaneLogsDir() { return UnderHome("logs"); }
Result<std::string> GetCorvaneConfigDir() { return UnderHome("config"); }
Result<std::string> GetCorvaneRunDir() { return UnderHome("run"); }

Result<std::string> GetAPISocketPath() {
  auto dir = GetCorvaneRunDir();
  if (!dir.ok()) return dir;
  return JoinPath({dir.value(), "api.sock"});
}

}  // namespace corvane
