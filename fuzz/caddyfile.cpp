// CaddyInstaller::AddReverseProxy on an arbitrary existing Caddyfile.
#include <stdlib.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/caddy.h"
#include "util/logger.h"

// A copy of stderr taken before -close_fd_mask closes it: the code under test
// logs to the console, the checks must still be heard.
static const int kReportFd = ::dup(2);
#define CHECK(cond)                                                                  \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      ::dprintf(kReportFd, "CHECK failed: %s at %s:%d\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)

namespace {

constexpr size_t kMaxLineBytes = 64 * 1024;
const std::string kLabel = "# Flower Control API - Port 9093";
const std::string kBlock = kLabel + "\n:9093 {\n\treverse_proxy 10.0.0.1:9093\n}\n";

const corvane::Logger logger(false);
std::string tempHome;
std::string caddyfile;

void writeFile(const std::string& content) {
  std::ofstream f(caddyfile, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  CHECK(f.good());
}

std::string readFile() {
  std::ifstream f(caddyfile, std::ios::binary);
  CHECK(f.good());
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Lines as a line scanner sees them; `tooLong` when one reaches the limit
// (its CR included).
std::vector<std::string> lines(std::string_view text, bool* tooLong) {
  std::vector<std::string> out;
  *tooLong = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() >= kMaxLineBytes) *tooLong = true;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool hasLine(const std::vector<std::string>& ls, const std::string& want) {
  for (const auto& l : ls)
    if (l == want) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string base = std::filesystem::temp_directory_path() / "corvane-fuzz-caddy-XXXXXX";
  CHECK(mkdtemp(base.data()) != nullptr);
  tempHome = base;
  setenv("HOME", tempHome.c_str(), 1);
  std::filesystem::create_directories(tempHome + "/.corvane/config");
  caddyfile = tempHome + "/.corvane/config/Caddyfile";
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(tempHome, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string before(reinterpret_cast<const char*>(data), size);
  writeFile(before);

  corvane::CaddyInstaller caddy(logger);
  corvane::Status st = caddy.AddReverseProxy(9093, "10.0.0.1", 9093);
  const std::string after = readFile();

  bool tooLong = false;
  const std::vector<std::string> old = lines(before, &tooLong);
  if (tooLong) {
    // Not ours to rewrite: refused, left alone.
    CHECK(!st.ok());
    CHECK(after == before);
    return 0;
  }
  CHECK(st.ok());
  if (hasLine(old, kLabel)) {
    CHECK(after == before);
    return 0;
  }

  // The old lines joined by "\n", CRs before LF dropped, then the site block.
  std::string joined;
  for (size_t i = 0; i < old.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += old[i];
  }
  CHECK(after == joined + "\n" + kBlock);
  bool unused = false;
  CHECK(hasLine(lines(after, &unused), kLabel));

  // A second run finds its label and changes nothing.
  CHECK(caddy.AddReverseProxy(9093, "10.0.0.1", 9093).ok());
  CHECK(readFile() == after);
  return 0;
}
