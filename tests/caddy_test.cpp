#include "proxy/process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "flower/stack_tls.h"
#include "home/paths.h"
#include "proxy/caddyfile.h"
#include "proxy/front.h"
#include "proxy/routes.h"
#include "server/control_server.h"
#include "testutil.h"
#include "util/file.h"
#include "util/http/server.h"
#include "util/port.h"
#include "util/process.h"
#include "util/secret.h"

namespace corvane {
namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The Caddy these tests run: $CORVANE_TEST_CADDY, else Debian's 2.6 (older
// spellings); the real end-to-end runs them again with the one init built.
std::string TestCaddy() {
  // A variable that is set but empty counts as unset, so the default path is used.
  const char* set = std::getenv("CORVANE_TEST_CADDY");
  return set != nullptr && *set != '\0' ? set : "/usr/bin/caddy";
}

// Whether that Caddy knows basic auth only as `basicauth`: before 2.8.
// Release builds say "v2.11.9 h1:...", Debian's says "2.6.2".
bool TestCaddyWantsLegacyBasicAuth() {
  // The static runs the version command once per test process; later calls return the stored
  // answer. It assumes that TestCaddy() names the same executable throughout.
  static const bool legacy = [] {
    process::Options options;
    options.output = process::Output::kStdoutOnly;
    process::Completed done;
    int major = 0, minor = 0;
    if (process::Run(TestCaddy(), {"version"}, options, &done).ok()) {
      // The offset steps over a leading 'v': "v2.11.9 h1:..." gives 2 and 11, so not legacy, and
      // "2.6.2" gives 2 and 6, so legacy. If the command fails, both numbers stay 0 and the newer
      // spelling is assumed.
      std::sscanf(done.output.c_str() + (done.output.rfind('v', 0) == 0 ? 1 : 0), "%d.%d", &major,
                  &minor);
    }
    return major == 2 && minor < 8;
  }();
  return legacy;
}

// The block a route should have in the Caddyfile. Tests compare it byte for byte, so a change to
// the layout the proxy code writes has to be made here too. Doubled braces are fmt's escape for
// single ones.
std::string Route(int64_t port, const std::string& target) {
  return fmt::format(
      "# Flower Control API - Port {}\n"
      ":{} {{\n"
      "\timport corvane_control_access\n"
      "\thandle /v1/control/* {{\n"
      "\t\treverse_proxy {}\n"
      "\t}}\n"
      "\thandle {{\n"
      "\t\trespond 404\n"
      "\t}}\n"
      "}}\n",
      port, port, target);
}

// bcrypt of "test-secret", as Caddy's hash-password made it.
constexpr const char* kTestSecret = "test-secret";
// The hash goes into the Caddyfile and kTestSecret is what clients send, so the two can only be
// changed together.
constexpr const char* kTestHash = "$2a$14$B0/lmsz.t3V/sM5d8GntsefMM9HJ05qPSm1f0/4U/YL9wsMM.Bj4a";

// The snippet that the route blocks import. It turns a bearer token into basic credentials before
// the password check; `legacy` picks only the directive's spelling, and the rest is the same for
// old and new Caddy.
std::string Access(const std::string& host, const std::string& hash, bool legacy = false) {
  return fmt::format(
      "# Corvane Control API access\n"
      "(corvane_control_access) {{\n"
      "\tbind {}\n"
      "\trequest_header Authorization \"^Bearer (.+)$\" \"Basic $1\"\n"
      "\t{} {{\n"
      "\t\tcorvane {}\n"
      "\t}}\n"
      "}}\n",
      host, legacy ? "basicauth" : "basic_auth", hash);
}

// A failed read marks the test as failed but lets it go on with an empty string, so the comparison
// that follows may fail as well.
std::string Slurp(const std::string& path) {
  auto data = ReadFile(path);
  EXPECT_TRUE(data.ok()) << data.message();
  return data.ok() ? data.value() : "";
}

// Equal numbers before and after a step show that no new file was put in the old one's place. The
// struct starts zeroed, so a path that cannot be read gives 0.
ino_t Inode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A TCP port nobody listens on right now.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int ConnectUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path and its final NUL, so with Linux's 108 bytes a path of 107 is the
  // longest accepted.
  if (path.size() >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connection that is accepted is enough; no request is sent. A socket file left behind by a dead
// process refuses the connection and so counts as no answer.
bool AdminAnswers(const std::string& socket) {
  int fd = ConnectUnix(socket);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Waits for Caddy to come up or go away; a deadline only so a broken build
// fails instead of hanging.
bool WaitAdmin(const std::string& socket, bool up) {
  // 400 tries 50 ms apart give about 20 seconds. The return value says whether the wanted state
  // was reached, so the same loop serves for starting and for stopping.
  for (int i = 0; i < 400; ++i) {
    if (AdminAnswers(socket) == up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// GET on Caddy's admin socket; the reply with headers.
std::string AdminGet(const std::string& socket, const std::string& path) {
  int fd = ConnectUnix(socket);
  if (fd < 0) return "";
  // "Connection: close" makes the server end the connection after its reply. The loop below relies
  // on that: it reads until recv returns 0 and does not look at a content length.
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: \r\nConnection: close\r\n\r\n", path);
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
  ::close(fd);
  return reply;
}

// Live (not zombie) processes whose command line names `arg`.
std::vector<pid_t> ProcessesWithArg(const std::string& arg) {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    // Only directories named by a number are processes. strtol must consume the whole name, which
    // drops entries such as "self" and "meminfo".
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    auto cmdline = ReadFile(fmt::format("/proc/{}/cmdline", pid));
    // A process can end between the directory listing and this read; it is then passed over.
    if (!cmdline.ok()) continue;
    std::string_view rest = cmdline.value();
    // The arguments are separated by NUL bytes: "caddy\0run\0" gives "caddy", then drops 6 bytes
    // to reach "run". An argument counts only if it equals `arg` in full. A zombie's command line
    // reads as empty, so the loop never runs for it.
    while (!rest.empty()) {
      std::string_view one = rest.substr(0, rest.find('\0'));
      if (one == arg) {
        pids.push_back(static_cast<pid_t>(pid));
        break;
      }
      // The min covers a last argument without a NUL after it, where size + 1 would go past the
      // end.
      rest.remove_prefix(std::min(rest.size(), one.size() + 1));
    }
  }
  ::closedir(proc);
  return pids;
}

// Children of this process, zombies included. Unlike the command line, which
// is filled in a moment after exec, the parent link exists from the start.
std::vector<pid_t> ChildProcesses() {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    auto stat = ReadFile(fmt::format("/proc/{}/stat", pid));
    if (!stat.ok()) continue;
    // "pid (comm) state ppid ..."; comm may hold anything, even ") ".
    size_t close = stat.value().rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    // What follows the last ')' is the state letter and then the parent's PID. Both must be read
    // before the parent is compared with this process.
    if (std::sscanf(stat.value().c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
        ppid == ::getpid()) {
      pids.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(proc);
  return pids;
}

// Asks with SIGTERM and waits up to about 5 seconds, 100 polls of 50 ms, before SIGKILL. waitpid
// also reaps the child: without that it would stay a zombie, and kill(pid, 0) would go on finding
// it. The ESRCH test ends the wait for a process that was reaped elsewhere.
void StopProcess(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    if (::kill(pid, 0) != 0 && errno == ESRCH) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Every test gets its own HOME, so the whole $HOME/.corvane tree is private
// to it; any Caddy it started is stopped afterwards, pass or fail.
class CaddyTest : public testing::Test {
 protected:
  // HOME is changed for the whole process, and the paths kept here are computed once. A test that
  // sets another HOME later has to build its own paths, since caddyfile_ and socket_ go on naming
  // the first one.
  void SetUp() override {
    // The optional tells a HOME that was unset from one that was empty, so TearDown can restore
    // either.
    if (const char* h = std::getenv("HOME")) savedHome_ = h;
    char tmpl[] = "/tmp/corvane-caddy-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ::setenv("HOME", home_.c_str(), 1);
    corvane_ = home_ + "/.corvane";
    caddyfile_ = corvane_ + "/config/Caddyfile";
    socket_ = corvane_ + "/run/caddy-admin.sock";
  }

  void TearDown() override {
    // The processes are stopped before their directory is removed, so none of them still uses
    // files in it. Zombies are in the list as well, and StopProcess reaps them.
    for (pid_t pid : ChildProcesses()) StopProcess(pid);
    if (savedHome_) {
      ::setenv("HOME", savedHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ec;
    // With an error code the call does not throw, so a file that cannot be removed does not turn a
    // passed test into a failed one.
    std::filesystem::remove_all(home_, ec);
  }

  // The assertion returns from this helper alone. A test goes on after a failed write, though it
  // is already marked as failed.
  void Write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(WriteFile(path, text, 0644, 0755).ok());
  }

  // The Caddy under test, where `corvane init` puts the one it builds.
  void InstallCaddyExecutable() {
    // A symbolic link keeps the tested executable where it is. Creating it fails when bin/caddy
    // already exists, so a test that wrote a script there has to unlink it first.
    const std::string caddy = TestCaddy();
    CORVANE_REQUIRE(::access(caddy.c_str(), X_OK) == 0, caddy << " is not installed");
    ASSERT_TRUE(CreateDirectory(corvane_ + "/bin", 0755).ok());
    ASSERT_EQ(::symlink(caddy.c_str(), (corvane_ + "/bin/caddy").c_str()), 0);
  }

  // Caddy with the default Caddyfile, up and answering on its admin socket.
  void StartRealCaddy() {
    // Order matters here: the executable, the default file, the access snippet, then the start.
    // The snippet is added as text with the fixed hash, so tests can log in with kTestSecret and
    // need not read a generated secret.
    InstallCaddyExecutable();
    if (IsSkipped()) return;
    ASSERT_TRUE(routes_.CreateDefaultCaddyfile().ok());
    Write(caddyfile_,
          Slurp(caddyfile_) + Access("127.0.0.1", kTestHash, TestCaddyWantsLegacyBasicAuth()));
    Status st = caddy_.Start();
    ASSERT_TRUE(st.ok()) << st.message();
    // Start reports success before Caddy is known to listen, so the socket has to be polled before
    // a test talks to it.
    ASSERT_TRUE(WaitAdmin(socket_, true)) << "caddy did not open " << socket_;
  }

  std::optional<std::string> savedHome_;
  std::string home_, corvane_, caddyfile_, socket_;
  // Members are constructed in the order they are declared, and the two below take the logger, so
  // it has to stay above them. They are also constructed before SetUp sets HOME, so the tests rely
  // on both looking HOME up when a method is called.
  Logger logger_{false};
  proxy::CaddyProcess caddy_{logger_};
  proxy::ProxyRoutes routes_{logger_};
};

// ---------------------------------------------------------------------------
// The Caddyfile's text: routes added, re-pointed and removed.

const std::string kLong(65535, 'x');
const std::string kHead = "{\n\tauto_https off\n}\n";
// kHead once the access is set: the bearer rewrite ordered before the check.
std::string Ordered(bool legacy = false) {
  // The order line names the password directive, so it has to use the same spelling as Access()
  // for the same `legacy` value.
  return fmt::format("{{\n\torder request_header before {}\n\tauto_https off\n}}\n",
                     legacy ? "basicauth" : "basic_auth");
}

// One edit of a Caddyfile's text. When `after` has a value, the result must equal it exactly and
// `error` is ignored; when it is empty, the edit must fail with a message that begins with
// `error`.
struct EditCase {
  std::string name;
  std::string before;
  std::function<Result<std::string>(std::string_view)> edit;
  std::optional<std::string> after;  // nullopt: an error starting with `error`
  std::string error;
};

// GoogleTest finds this overload by the argument's type and prints the case's name for the
// parameter, where it would otherwise fall back on a dump of the object.
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

// These makers return a function that still needs the text. Their arguments are captured by value
// because the functions are stored in the table and run long after the makers have returned.
auto Set(int64_t port, std::string target, std::string caFile = "") {
  return [port, target, caFile](std::string_view text) {
    return proxy::caddyfile::WithControlRoute(text, port, target, caFile);
  };
}
auto Remove(int64_t port) {
  return
      [port](std::string_view text) { return proxy::caddyfile::WithoutControlRoute(text, port); };
}
auto RemoveAll() {
  return [](std::string_view text) { return proxy::caddyfile::WithoutControlRoutes(text); };
}
// The two empty strings leave the last two fields of ControlAccess unset; the cases here vary just
// the host, the hash and the spelling.
auto Allow(std::string host, std::string hash, bool legacy = false) {
  return [=](std::string_view text) {
    return proxy::caddyfile::WithControlAccess(
        text, proxy::caddyfile::ControlAccess{host, hash, legacy, "", ""});
  };
}

// The table also fixes what an edit may touch. A real change writes LF line ends throughout, while
// an edit that changes nothing returns the text as it came, CRLF included. A port's label must
// match as a whole line, so 909 is not found in the label of 9093. Blocks without a label are left
// alone, and an unclosed labelled block makes setting and removing fail, since its end is unknown.
std::vector<EditCase> EditCases() {
  const std::string a = Route(9093, "10.0.0.12:9093");
  const std::string b = Route(9094, "10.0.0.13:9094");
  // A site written by hand: it has no label line, so neither replacing nor removing routes may
  // change it.
  const std::string handSite = ":8443 {\n\trespond hi\n}\n";
  // The label is there but the brace that ends the block is missing. Put in front of another
  // route, it checks that a removal does not run on into that route's block.
  const std::string unclosed = "# Flower Control API - Port 9093\n:9093 {\n\treverse_proxy x:1\n";
  std::vector<EditCase> cases = {
      // Adding.
      {"EmptyFileGainsBlockAlone", "", Set(9093, "10.0.0.12:9093"), a, ""},
      {"AppendedAfterGlobalBlock", kHead, Set(9093, "10.0.0.12:9093"), kHead + a, ""},
      {"NoFinalNewline", "{\n}", Set(9093, "10.0.0.12:9093"), "{\n}\n" + a, ""},
      {"EndsInEmptyLineKeepsOne", kHead + "\n", Set(9093, "10.0.0.12:9093"), kHead + "\n" + a, ""},
      {"CrLfBecomesLf", "{\r\n\tauto_https off\r\n}\r\n", Set(9093, "10.0.0.12:9093"), kHead + a,
       ""},
      {"HostName", "", Set(9093, "node-1.cluster:9093"), Route(9093, "node-1.cluster:9093"), ""},
      {"OtherTargetPort", "", Set(8080, "10.0.0.12:9093"), Route(8080, "10.0.0.12:9093"), ""},
      {"PortRangeEnds", "", Set(1, "10.0.0.12:65535"), Route(1, "10.0.0.12:65535"), ""},
      {"BracketedIpv6", "", Set(9093, "[fe80::1]:9093"), Route(9093, "[fe80::1]:9093"), ""},
      // To a stack with its own CA: TLS, trusting that CA alone.
      {"OverTlsWithStackCa", kHead,
       Set(9093, "10.0.0.12:9093", "/h/.corvane/tmp/flwr/7/tls/ca.crt"),
       kHead + "# Flower Control API - Port 9093\n:9093 {\n\timport corvane_control_access\n"
               "\thandle /v1/control/* {\n"
               "\t\treverse_proxy https://10.0.0.12:9093 {\n"
               "\t\t\ttransport http {\n"
               "\t\t\t\ttls_trusted_ca_certs /h/.corvane/tmp/flwr/7/tls/ca.crt\n"
               "\t\t\t}\n\t\t}\n\t}\n"
               "\thandle {\n\t\trespond 404\n\t}\n}\n",
       ""},
      {"CaPathWithSpaceQuoted", "", Set(9093, "10.0.0.12:9093", "/my home/ca.crt"),
       "# Flower Control API - Port 9093\n:9093 {\n\timport corvane_control_access\n"
       "\thandle /v1/control/* {\n"
       "\t\treverse_proxy https://10.0.0.12:9093 {\n"
       "\t\t\ttransport http {\n"
       "\t\t\t\ttls_trusted_ca_certs \"/my home/ca.crt\"\n"
       "\t\t\t}\n\t\t}\n\t}\n"
       "\thandle {\n\t\trespond 404\n\t}\n}\n",
       ""},
      {"CaPathWithNewlineRefused", "", Set(9093, "10.0.0.12:9093", "/x\n}\n:80 {"), std::nullopt,
       "control character in a path"},
      {"RelativeCaPathRefused", "", Set(9093, "10.0.0.12:9093", "ca.crt"), std::nullopt,
       "not an absolute path"},
      {"LabelOf909IsNotThatOf9093", kHead + a, Set(909, "10.0.0.12:909"),
       kHead + a + Route(909, "10.0.0.12:909"), ""},
      {"LabelInsideLongerLine", "# was: # Flower Control API - Port 9093\n",
       Set(9093, "10.0.0.12:9093"), "# was: # Flower Control API - Port 9093\n" + a, ""},
      {"LongestLineAccepted", kLong + "\n", Set(9093, "10.0.0.12:9093"), kLong + "\n" + a, ""},
      // Re-pointing: only the block's upstream changes, wherever it stands.
      {"NewTargetRewritesOnlyItsBlock", kHead + a + b + handSite, Set(9093, "10.0.0.99:9093"),
       kHead + Route(9093, "10.0.0.99:9093") + b + handSite, ""},
      {"NewTargetOfLastBlock", kHead + a + b, Set(9094, "10.0.0.99:9094"),
       kHead + a + Route(9094, "10.0.0.99:9094"), ""},
      {"SameTargetLeavesTextAsItWas", "{\r\n}\r\n" + a + b, Set(9093, "10.0.0.12:9093"),
       "{\r\n}\r\n" + a + b, ""},
      {"HandEditedBlockReplacedWhole",
       kHead + "# Flower Control API - Port 9093\n:9093 {\n\tlog\n\treverse_proxy x:1\n}\n" + b,
       Set(9093, "10.0.0.12:9093"), kHead + a + b, ""},
      // Removing.
      {"RemoveOnlyThatBlock", kHead + a + b + handSite, Remove(9093), kHead + b + handSite, ""},
      {"RemoveLastBlock", kHead + a + b, Remove(9094), kHead + a, ""},
      {"RemoveAbsentLeavesText", "{\r\n}\r\n" + a, Remove(909), "{\r\n}\r\n" + a, ""},
      {"RemoveAllKeepsOtherSites", kHead + a + handSite + b, RemoveAll(), kHead + handSite, ""},
      {"RemoveAllWithoutRoutes", kHead + handSite, RemoveAll(), kHead + handSite, ""},
      // Who may pass: one snippet, before the routes that import it.
      {"AccessBeforeFirstRoute", kHead + handSite + a + b, Allow("127.0.0.1", kTestHash),
       Ordered() + handSite + Access("127.0.0.1", kTestHash) + a + b, ""},
      {"AccessAppendedWithoutRoutes", kHead, Allow("10.213.0.1", kTestHash),
       Ordered() + Access("10.213.0.1", kTestHash), ""},
      {"AccessReplacedWhereItIs", Ordered() + Access("127.0.0.1", "$2a$14$old") + a,
       Allow("0.0.0.0", kTestHash, true), Ordered(true) + Access("0.0.0.0", kTestHash, true) + a,
       ""},
      {"SameAccessLeavesText",
       "{\r\n\torder request_header before basic_auth\r\n}\r\n" + Access("127.0.0.1", kTestHash) +
           a,
       Allow("127.0.0.1", kTestHash),
       "{\r\n\torder request_header before basic_auth\r\n}\r\n" + Access("127.0.0.1", kTestHash) +
           a,
       ""},
      {"AccessWithoutGlobalOptionsGetsThem", a, Allow("127.0.0.1", kTestHash),
       "{\n\torder request_header before basic_auth\n}\n" + Access("127.0.0.1", kTestHash) + a, ""},
      {"OnlyTheHeaderOrderIsOurs",
       "{\n\torder request_header after basic_auth\n\torder rate_limit before basic_auth\n}\n",
       Allow("127.0.0.1", kTestHash),
       "{\n\torder request_header before basic_auth\n\torder rate_limit before basic_auth\n}\n" +
           Access("127.0.0.1", kTestHash),
       ""},
      {"RoutesLeaveAccessAlone", Ordered() + Access("127.0.0.1", kTestHash) + a, RemoveAll(),
       Ordered() + Access("127.0.0.1", kTestHash), ""},
      {"AccessHostWithSpace", kHead, Allow("127.0.0.1 10.0.0.1", kTestHash), std::nullopt,
       "invalid proxy host"},
      {"AccessHostWithBrace", kHead, Allow("127.0.0.1}", kTestHash), std::nullopt,
       "invalid proxy host"},
      {"AccessHashWithNewline", kHead, Allow("127.0.0.1", "$2a$14$x\n}\n"), std::nullopt,
       "invalid password hash"},
      {"AccessEmptyHash", kHead, Allow("127.0.0.1", ""), std::nullopt, "invalid password hash"},
      // Refused, whatever the edit.
      {"UnclosedBlockOnSet", unclosed, Set(9093, "10.0.0.12:9093"), std::nullopt,
       "the block under \"# Flower Control API - Port 9093\" has no closing brace"},
      {"UnclosedBlockOnRemove", unclosed + b, Remove(9093), std::nullopt, "the block under"},
      {"UnclosedBlockOnRemoveAll", unclosed, RemoveAll(), std::nullopt, "the block under"},
      {"OverLongLineRefused", kLong + "x\n", Set(9093, "10.0.0.12:9093"), std::nullopt,
       "line 1 is 65536 bytes long"},
      {"OverLongLastLineRefused", kHead + kLong + "x", Remove(9093), std::nullopt,
       "line 4 is 65536 bytes long"},
      {"PortZero", "", Set(0, "10.0.0.12:9093"), std::nullopt, "invalid port 0"},
      {"PortNegative", "", Remove(-9093), std::nullopt, "invalid port -9093"},
      {"PortTooHigh", "", Set(65536, "10.0.0.12:9093"), std::nullopt, "invalid port 65536"},
      {"TargetPortTooHigh", "", Set(9093, "10.0.0.12:70000"), std::nullopt, "invalid port 70000"},
  };
  // Each target breaks the host:port form in one way: a part is missing, the host holds a space,
  // brace, quote or non-ASCII letter, the IPv6 brackets are absent or unpaired, or the port is not
  // a plain number. The one with line breaks would otherwise close the block and open a site of
  // its own.
  for (const char* bad :
       {"10.0.0.12", "10.0.0.12:", ":9093", "10.0.0.12 evil:9093", "10.0.0.12:1\n}\n:80 {:9093",
        "10.0.0.12}:9093", "\"10.0.0.12\":9093", "fe80::1:9093", "fe80::1]:9093", "[fe80::1:9093",
        "n\xc3\xb6"
        "de:9093",
        "10.0.0.12:90a3", "10.0.0.12:000009093"}) {
    // The table's current size makes the name unique, as test names must be, and it avoids putting
    // the target itself into the name, where its punctuation is not allowed.
    cases.push_back({"BadTarget" + std::to_string(cases.size()), "", Set(9093, std::string(bad)),
                     std::nullopt, "invalid target address"});
  }
  return cases;
}

// Needs no HOME, file or Caddy: each case is a function from text to text.
class CaddyfileEditTest : public testing::TestWithParam<EditCase> {};

TEST_P(CaddyfileEditTest, Edit) {
  const EditCase& c = GetParam();
  auto got = c.edit(c.before);
  if (c.after) {
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(got.value(), *c.after);
  } else {
    ASSERT_FALSE(got.ok()) << got.value();
    // rfind with position 0 can match only at the start, so this is a prefix test. The end of a
    // message may change without breaking the case.
    EXPECT_EQ(got.message().rfind(c.error, 0), 0u) << got.message();
  }
}

// The case's name becomes the last part of the test's name. GoogleTest accepts only letters,
// digits and underscores there, which is why the names in the table have no spaces.
INSTANTIATE_TEST_SUITE_P(CaddyfileEdits, CaddyfileEditTest, testing::ValuesIn(EditCases()),
                         [](const auto& info) { return info.param.name; });

class CaddyfileTest : public CaddyTest {};
TEST_F(CaddyfileTest, DefaultFileHasPrivateAdminSocket) {
  // A run directory left open by someone is tightened.
  ASSERT_EQ(::mkdir(corvane_.c_str(), 0755), 0);
  // The directory is made with 0755 on purpose, so the check for 0700 further down shows that an
  // existing directory is tightened too and not just a new one.
  ASSERT_EQ(::mkdir((corvane_ + "/run").c_str(), 0755), 0);

  // From here to GetCapturedStdout the process's standard output goes to a buffer. GoogleTest
  // allows one capture at a time, so each one has to be ended before the next begins.
  CaptureStdout();
  Status st = routes_.CreateDefaultCaddyfile();
  std::string out = GetCapturedStdout();
  ASSERT_TRUE(st.ok()) << st.message();

  EXPECT_EQ(Slurp(caddyfile_),
            "{\n\t# Global options\n\tadmin unix/" + socket_ + "\n\tauto_https off\n}\n");
  // The address is "unix/" followed by the path. With an absolute path two slashes meet, as in
  // unix//tmp/..., and this check makes sure that the expected text above was built from such a
  // path.
  EXPECT_EQ(socket_.front(), '/');
  EXPECT_EQ(out, "ℹ Creating default Caddyfile...\n✓ Created Caddyfile: " + caddyfile_ + "\n");
  struct stat run {};
  ASSERT_EQ(::stat((corvane_ + "/run").c_str(), &run), 0);
  // The mask 07777 keeps the set-user, set-group and sticky bits in the comparison, so a stray one
  // of those fails the test as well.
  EXPECT_EQ(run.st_mode & 07777, 0700u);
  auto sock = caddy_.AdminSocketPath();
  ASSERT_TRUE(sock.ok());
  EXPECT_EQ(sock.value(), socket_);
}

// An existing file is the user's, but its admin endpoint is the private
// socket's: an open one would let any local user reconfigure the proxy.
TEST_F(CaddyfileTest, ExistingFileKeptButForItsAdminLine) {
  const std::string admin = "\tadmin unix/" + socket_ + "\n";
  struct Case {
    std::string existing, want;
  };
  // The rows are an empty file, which gains a global block, an admin line that names a TCP
  // address, which is replaced while the site below it stays, and a file that is already right,
  // which must not be written again.
  for (const Case& c :
       {Case{"", "{\n" + admin + "}\n"},
        Case{"{\n\tadmin localhost:2019\n}\n:80 {\n}\n", "{\n" + admin + "}\n:80 {\n}\n"},
        Case{"{\n" + admin + "}\n", "{\n" + admin + "}\n"}}) {
    SCOPED_TRACE(c.existing);
    Write(caddyfile_, c.existing);
    const ino_t inode = Inode(caddyfile_);
    CaptureStdout();
    EXPECT_TRUE(routes_.CreateDefaultCaddyfile().ok());
    EXPECT_EQ(GetCapturedStdout(), "ℹ Caddyfile already exists at: " + caddyfile_ + "\n");
    EXPECT_EQ(Slurp(caddyfile_), c.want);
    // Equal text alone would not show a needless rewrite; the inode number does, if the rewrite
    // put a new file in the old one's place.
    if (c.existing == c.want) {
      EXPECT_EQ(Inode(caddyfile_), inode) << "rewritten unchanged";
    }
  }
}

// White space in HOME must not split the admin address into two tokens.
TEST_F(CaddyfileTest, DefaultFileWithSpaceInHomeAdaptsInCaddy) {
  InstallCaddyExecutable();
  if (IsSkipped()) return;
  std::string spaced = home_ + "/my home";
  ASSERT_EQ(::mkdir(spaced.c_str(), 0755), 0);
  ::setenv("HOME", spaced.c_str(), 1);
  // Local paths stand in for the fixture's members here, which still point below the first HOME.
  std::string caddyfile = spaced + "/.corvane/config/Caddyfile";
  std::string socket = spaced + "/.corvane/run/caddy-admin.sock";

  ASSERT_TRUE(routes_.CreateDefaultCaddyfile().ok());
  EXPECT_EQ(Slurp(caddyfile),
            "{\n\t# Global options\n\tadmin \"unix/" + socket + "\"\n\tauto_https off\n}\n");
  process::Options options;
  options.output = process::Output::kStdoutOnly;
  process::Completed done;
  // `adapt` turns the Caddyfile into JSON without serving it. The listen address must come out
  // whole and without the quotes, which shows that Caddy read the path with its space as one
  // token.
  Status st = process::Run(TestCaddy(), {"adapt", "--config", caddyfile}, options, &done);
  ASSERT_TRUE(st.ok()) << st.message() << done.output;
  EXPECT_NE(done.output.find("\"listen\":\"unix/" + socket + "\""), std::string::npos)
      << done.output;
}

// Caddy runs with its output on /dev/null; a socket path it cannot bind would
// fail unseen, so the default file's writer says so.
TEST_F(CaddyfileTest, WarnsWhenAdminSocketPathTooLong) {
  // The numbers: home_ has 25 bytes, the slash and the 80 'd's make 106, and
  // "/.corvane/run/caddy-admin.sock" adds 30, so the path has 136 bytes. Each single name stays
  // below the usual limit of 255, so the directories themselves can be made.
  std::string deep = home_ + "/" + std::string(80, 'd');
  ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
  ::setenv("HOME", deep.c_str(), 1);
  CaptureStdout();
  // The long path leads to a warning and not to an error: the file is still written.
  EXPECT_TRUE(routes_.CreateDefaultCaddyfile().ok());
  std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("⚠ Caddy admin socket path is longer than 107 bytes"), std::string::npos)
      << out;
}

// Errors when HOME is unset, one row per operation.
TEST_F(CaddyfileTest, NoHomeDirectory) {
  ::unsetenv("HOME");
  const std::string home = "failed to get home directory: $HOME is not defined";
  // The three paths are looked up before the table is built, because a result's message may be
  // taken only when it failed. An unexpected success shows up as an empty string that does not
  // match.
  auto path = caddy_.BinaryPath();
  auto file = caddy_.CaddyfilePath();
  auto sock = caddy_.AdminSocketPath();
  struct Row {
    std::string op;
    std::string got;
    std::string want;
  } rows[] = {
      {"BinaryPath", path.ok() ? "" : path.message(), home},
      {"CaddyfilePath", file.ok() ? "" : file.message(), "failed to get corvane home: " + home},
      {"AdminSocketPath", sock.ok() ? "" : sock.message(), "failed to get corvane home: " + home},
      {"Start", caddy_.Start().message(), "failed to get Caddy path: " + home},
      {"Reload", caddy_.Reload().message(), "failed to get Caddy path: " + home},
      {"Stop", caddy_.Stop().message(), "failed to get corvane home: " + home},
      {"CreateDefaultCaddyfile", routes_.CreateDefaultCaddyfile().message(),
       "failed to get corvane home: " + home},
      {"SetControlRoute", routes_.SetControlRoute(9093, "10.0.0.12:9093").message(),
       "failed to get Caddyfile path: failed to get corvane home: " + home},
      {"RemoveControlRoute", routes_.RemoveControlRoute(9093).message(),
       "failed to get Caddyfile path: failed to get corvane home: " + home},
      {"RemoveAllControlRoutes", routes_.RemoveAllControlRoutes().message(),
       "failed to get Caddyfile path: failed to get corvane home: " + home},
  };
  // The wanted texts show how each layer puts its own words in front of the cause. Start and
  // Reload ask for the executable's path first, Stop begins with corvane's home, and the route
  // operations begin with the Caddyfile's path.
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.op;
  EXPECT_FALSE(caddy_.Verify());
}

// ---------------------------------------------------------------------------
// Running Caddy.

class CaddyProcessTest : public CaddyTest {};

TEST_F(CaddyProcessTest, VerifyCaddy) {
  struct Case {
    // The cases go from no file at all to an executable whose `version` succeeds. The last script
    // exits with 2 for any other argument, so it also checks which command is run.
    std::string name;
    std::string content;  // empty: no file
    mode_t mode;
    bool want;
  } cases[] = {
      {"missing", "", 0, false},
      {"not executable", "#!/bin/sh\nexit 0\n", 0644, false},
      {"version fails", "#!/bin/sh\nexit 1\n", 0755, false},
      {"version succeeds", "#!/bin/sh\n[ \"$1\" = version ] || exit 2\necho v2\n", 0755, true},
  };
  const std::string bin = corvane_ + "/bin/caddy";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(bin.c_str());
    if (!c.content.empty()) {
      Write(bin, c.content);
      // Write creates files with mode 0644, so the mode each case wants has to be set afterwards.
      ASSERT_EQ(::chmod(bin.c_str(), c.mode), 0);
    }
    CaptureStdout();
    EXPECT_EQ(caddy_.Verify(), c.want);
    // The check prints nothing, whether it succeeds or fails.
    EXPECT_EQ(GetCapturedStdout(), "");
  }
  ::unlink(bin.c_str());
  InstallCaddyExecutable();
  if (IsSkipped()) return;
  EXPECT_TRUE(caddy_.Verify());
}

TEST_F(CaddyProcessTest, StartCaddyNeedsConfigDirectoryOnly) {
  InstallCaddyExecutable();
  if (IsSkipped()) return;

  // No config directory to run in: the spawn itself fails.
  Status st = caddy_.Start();
  ASSERT_FALSE(st.ok());
  // Only bin exists below .corvane at this point, so the config directory is what the start lacks.
  EXPECT_EQ(st.message().rfind("failed to start Caddy: ", 0), 0u) << st.message();

  // A missing Caddyfile is Caddy's problem; the start reports success.
  ASSERT_TRUE(CreateDirectory(corvane_ + "/config", 0755).ok());
  CaptureStdout();
  st = caddy_.Start();
  std::string out = GetCapturedStdout();
  EXPECT_TRUE(st.ok()) << st.message();
  // These lines promise no more than that the process was started: with no Caddyfile to read, the
  // Caddy behind them cannot stay up.
  EXPECT_EQ(out, "ℹ Starting Caddy with config: " + caddyfile_ + "\n✓ Caddy started\n");
  struct stat run {};
  ASSERT_EQ(::stat((corvane_ + "/run").c_str(), &run), 0);
  // The test never made the run directory; the start did, and it has to be private from the
  // beginning.
  EXPECT_EQ(run.st_mode & 07777, 0700u);
}

TEST_F(CaddyProcessTest, ReloadWithoutRunningCaddyFails) {
  InstallCaddyExecutable();
  if (IsSkipped()) return;
  ASSERT_TRUE(routes_.CreateDefaultCaddyfile().ok());
  const std::string fresh = Slurp(caddyfile_);

  Logger verbose(true);
  // A second object with a verbose logger. It works on the same files as caddy_, since both take
  // their paths from HOME.
  proxy::CaddyProcess loud(verbose);
  CaptureStdout();
  Status st = loud.Reload();
  std::string out = GetCapturedStdout();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("failed to reload Caddy: exit status 1\nOutput: ", 0), 0u)
      << st.message();
  // Caddy went for the socket named in the file, not for localhost:2019.
  EXPECT_NE(st.message().find(socket_), std::string::npos) << st.message();
  // The message was checked as text above; this checks that the cause can still be picked out of
  // the wrapped error.
  EXPECT_TRUE(st.error().Is("exit status 1"));
  EXPECT_NE(out.find("🔍 Reload output: "), std::string::npos) << out;

  // A route Caddy could not take is not left in the file to look served.
  st = routes_.SetControlRoute(9093, "10.0.0.12:9093");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("failed to reload Caddy: exit status 1", 0), 0u) << st.message();
  // The route was written before the reload was tried, so the failure has to put the old text
  // back, byte for byte.
  EXPECT_EQ(Slurp(caddyfile_), fresh);

  // Removals need no reload when nothing serves the routes.
  Write(caddyfile_, fresh + Route(9093, "10.0.0.12:9093") + Route(9094, "10.0.0.12:9094"));
  // Unlike setting a route, removing one succeeds with no Caddy running, and the file has to
  // change all the same.
  ASSERT_TRUE(routes_.RemoveControlRoute(9093).ok());
  EXPECT_EQ(Slurp(caddyfile_), fresh + Route(9094, "10.0.0.12:9094"));
  ASSERT_TRUE(routes_.RemoveAllControlRoutes().ok());
  EXPECT_EQ(Slurp(caddyfile_), fresh);
}

// A Caddy that hangs on a reload is given up on at the limit, and the route
// it never took is not left in the file.
TEST_F(CaddyProcessTest, AReloadThatHangsIsGivenUpOn) {
  ASSERT_TRUE(CreateDirectory(corvane_ + "/bin", 0755).ok());
  // `exec` replaces the shell, so the process that was started is the sleep itself and stopping it
  // leaves no child behind. The odd duration makes its command line easy to tell from other
  // sleeps.
  Write(corvane_ + "/bin/caddy", "#!/bin/sh\nexec sleep 29.3\n");
  ASSERT_EQ(::chmod((corvane_ + "/bin/caddy").c_str(), 0755), 0);
  ASSERT_TRUE(routes_.CreateDefaultCaddyfile().ok());
  const std::string fresh = Slurp(caddyfile_);
  testutil::ScopedEnv limit("CORVANE_CADDY_RELOAD_TIMEOUT_MS", "300");
  const auto start = std::chrono::steady_clock::now();
  CaptureStdout();
  Status st = routes_.SetControlRoute(9093, "10.0.0.12:9093");
  GetCapturedStdout();
  // 5 seconds lies well above the limit of 300 ms and well below the 29.3 seconds of the sleep, so
  // a pass means that the limit ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("failed to reload Caddy: timed out after 300 ms", 0), 0u)
      << st.message();
  EXPECT_EQ(Slurp(caddyfile_), fresh);
  // pgrep exits with 1 when nothing matches and with 2 or more on an error of its own, so
  // comparing with 1 also catches a pgrep that did not work. With -x and -f the whole command line
  // must match, which keeps out the shell that runs pgrep.
  EXPECT_EQ(WEXITSTATUS(::system("pgrep -fx 'sleep 29.3' >/dev/null")), 1) << "Caddy left running";
}

// Stands in for a Caddy's admin socket: accepts every connection, answers
// each with `reply` (nothing when empty) and keeps it open, and never exits.
class StuckAdmin {
 public:
  // The socket is bound and listening before the constructor returns, so a client can connect at
  // once, even if the thread has not yet reached its first accept. `path` has to fit into sun_path
  // with its NUL.
  StuckAdmin(const std::string& path, std::string reply) : reply_(std::move(reply)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        if (!reply_.empty()) ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        // The connection is kept and not closed, so the other side sees no end of file and has to
        // rely on its own time limit.
        clients_.push_back(c);
      }
    });
  }
  ~StuckAdmin() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    // The join comes before the descriptors are closed: until the thread has ended it may still
    // use fd_ and add to clients_, which no lock protects.
    thread_.join();
    ::close(fd_);
    for (int c : clients_) ::close(c);
  }

 private:
  std::string reply_;
  int fd_ = -1;
  std::vector<int> clients_;
  std::thread thread_;
};

// A Caddy that will not go is given up on at the stop limit, whether it
// agrees to stop or never answers, and a start does not add a second one.
TEST_F(CaddyProcessTest, AStopThatHangsIsGivenUpOn) {
  const struct {
    const char* name;
    std::string reply;
  } cases[] = {
      {"agrees but stays", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"never answers", ""},
  };
  testutil::ScopedEnv limit("CORVANE_CADDY_STOP_TIMEOUT_MS", "400");
  // No Caddy is started in this test, so the directory that holds the socket has to be made by
  // hand.
  ASSERT_TRUE(CreateDirectory(corvane_ + "/run", 0700).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StuckAdmin admin(socket_, c.reply);
    const auto start = std::chrono::steady_clock::now();
    Status st = caddy_.Stop();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(st.message(), "caddy still answers on " + socket_);
    // The lower bound shows that the full limit was waited out. In the first case that means a
    // reply of 200 was not taken as proof that Caddy had gone.
    EXPECT_GE(took, std::chrono::milliseconds(400));
    EXPECT_LT(took, std::chrono::seconds(3));

    CaptureStdout();
    st = caddy_.Start();
    GetCapturedStdout();
    // Start first stops whatever answers on the socket and returns that failure, so it never gets
    // as far as running an executable. This test installs none, and the message shows that the
    // missing file did not matter.
    EXPECT_EQ(st.message(), "failed to stop running Caddy: caddy still answers on " + socket_);
    // Checked by the Caddyfile's path on the command line, which is unique to this test's HOME.
    EXPECT_TRUE(ProcessesWithArg(caddyfile_).empty()) << "a second Caddy was started";
    ::unlink(socket_.c_str());
  }
}

// A route follows the server node: added, re-pointed, left alone when the
// same, removed; Caddy serves what the file says after each step.
TEST_F(CaddyProcessTest, RouteFollowsTheServerNode) {
  StartRealCaddy();
  // A skip or a fatal failure inside StartRealCaddy returns from that helper alone, so both are
  // tested here before Caddy is used.
  if (IsSkipped() || HasFatalFailure()) return;
  const int port = FreePort();
  const std::string fresh = Slurp(caddyfile_);
  // Asks the running Caddy for its active servers. The file shows what was written and this shows
  // what was loaded, so the test can check one against the other after each step.
  auto served = [&] { return AdminGet(socket_, "/config/apps/http/servers"); };

  ASSERT_TRUE(routes_.SetControlRoute(port, "127.0.0.1:9001").ok());
  EXPECT_EQ(Slurp(caddyfile_), fresh + Route(port, "127.0.0.1:9001"));
  EXPECT_NE(served().find("\"dial\":\"127.0.0.1:9001\""), std::string::npos) << served();

  ASSERT_TRUE(routes_.SetControlRoute(port, "127.0.0.2:9002").ok());
  EXPECT_EQ(Slurp(caddyfile_), fresh + Route(port, "127.0.0.2:9002"));
  EXPECT_NE(served().find("\"dial\":\"127.0.0.2:9002\""), std::string::npos) << served();
  // The old target must be gone from the running configuration, and not merely joined by the new
  // one.
  EXPECT_EQ(served().find("127.0.0.1:9001"), std::string::npos) << served();

  // The same target again: no write, no reload.
  const ino_t inode = Inode(caddyfile_);
  CaptureStdout();
  ASSERT_TRUE(routes_.SetControlRoute(port, "127.0.0.2:9002").ok());
  std::string out = GetCapturedStdout();
  // Two signs of an idle call: the file kept its inode, and nothing was printed about a reload.
  EXPECT_EQ(Inode(caddyfile_), inode);
  EXPECT_EQ(out.find("Reloading"), std::string::npos) << out;

  ASSERT_TRUE(routes_.RemoveControlRoute(port).ok());
  EXPECT_EQ(Slurp(caddyfile_), fresh);
  // In the JSON a listen address ends with the port and a quote. Searching for the colon, the port
  // and the quote keeps port 909 from matching inside 9093.
  EXPECT_EQ(served().find(fmt::format(":{}\"", port)), std::string::npos) << served();
  ASSERT_TRUE(routes_.RemoveControlRoute(port).ok());  // gone already: fine

  ASSERT_TRUE(routes_.SetControlRoute(port, "127.0.0.1:9001").ok());
  ASSERT_TRUE(routes_.RemoveAllControlRoutes().ok());
  EXPECT_EQ(Slurp(caddyfile_), fresh);
  // Removing all routes has to reach the running Caddy too, just as removing a single one does.
  EXPECT_EQ(served().find(fmt::format(":{}\"", port)), std::string::npos) << served();
}

// Each stack has a port of its own: a node that comes back on another port
// re-points its stack's port, and a stack's end idles its port alone.
TEST_F(CaddyProcessTest, EachStacksPortHasItsOwnRoute) {
  StartRealCaddy();
  if (IsSkipped() || HasFatalFailure()) return;
  const int first = FreePort();
  const int second = FreePort();
  // These routes take the host and the port as separate arguments and, last, a CA file, which is
  // empty here.
  auto routes = server::NewCaddyRoutes(logger_, first);
  auto served = [&] { return AdminGet(socket_, "/config/apps/http/servers"); };
  CaptureStdout();
  ASSERT_TRUE(routes->SetControlRoute(first, "127.0.0.1", 9093, "").ok());
  ASSERT_TRUE(routes->SetControlRoute(second, "127.0.0.2", 9093, "").ok());
  // The same listening port with another target port replaces the first route; the two checks
  // after it look for the old address and the new one.
  ASSERT_TRUE(routes->SetControlRoute(first, "127.0.0.1", 9100, "").ok());
  EXPECT_EQ(served().find("127.0.0.1:9093"), std::string::npos) << served();
  EXPECT_NE(served().find("\"dial\":\"127.0.0.1:9100\""), std::string::npos) << served();
  ASSERT_TRUE(routes->RemoveControlRoute(first).ok());
  // Both directions matter: the ended stack's target is gone while the other stack's target is
  // still served.
  EXPECT_EQ(served().find("127.0.0.1:9100"), std::string::npos) << served();
  EXPECT_NE(served().find("\"dial\":\"127.0.0.2:9093\""), std::string::npos) << served();
  // The ended stack's port stays Caddy's.
  EXPECT_NE(served().find(fmt::format(":{}\"", first)), std::string::npos) << served();
  GetCapturedStdout();
}

// Registrations on concurrent request threads must not lose each other's routes.
TEST_F(CaddyProcessTest, ConcurrentRegistrationsKeepEveryRoute) {
  StartRealCaddy();
  if (IsSkipped() || HasFatalFailure()) return;
  std::vector<int> ports;
  // The ports are picked one after another before any thread starts, so the threads race only on
  // the Caddyfile and the reloads.
  for (int i = 0; i < 6; ++i) ports.push_back(FreePort());

  CaptureStdout();
  std::vector<std::future<Status>> results;
  for (int port : ports) {
    // launch::async gives each call a thread of its own; the default policy could run the calls
    // one by one inside get() and never make them race.
    results.push_back(std::async(std::launch::async, [this, port] {
      return routes_.SetControlRoute(port, fmt::format("127.0.0.1:{}", port));
    }));
  }
  // Removals race with them and must not take the others' routes along.
  results.push_back(
      std::async(std::launch::async, [this] { return routes_.RemoveControlRoute(1); }));
  // Every result is collected before the capture ends, so no thread is still printing when
  // standard output is restored.
  for (auto& r : results) {
    Status st = r.get();
    EXPECT_TRUE(st.ok()) << st.message();
  }
  GetCapturedStdout();

  const std::string text = Slurp(caddyfile_);
  const std::string config = AdminGet(socket_, "/config/apps/http/servers");
  for (int port : ports) {
    // The line break belongs to the search, so the label of a port does not match that of a longer
    // one. A count of 1 rules out both a lost route and a doubled one.
    EXPECT_EQ(Count(text, fmt::format("# Flower Control API - Port {}\n", port)), 1u) << port;
    EXPECT_NE(config.find(fmt::format(":{}\"", port)), std::string::npos) << port;
  }
}

// Basic credentials as a header, the way an HTTP client sends them.
http::Headers BasicAuth(const std::string& user, const std::string& password) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = user + ":" + password;
  std::string out;
  // Base64 takes three bytes at a time and writes four characters of 6 bits each. "a:b" is
  // 0x613A62, which splits into 24, 19, 41 and 34 and gives "YTpi".
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    // Missing bytes become padding: with one byte left both last characters are '=', with two left
    // only the final one is.
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return http::Headers{{"Authorization", "Basic " + out}};
}

// An upstream on 127.0.0.1 that answers "<label> <method> <path>" on each of
// `paths` (and says so when it saw an Authorization header), so a request
// forwarded where it must not be shows up as a 200.
class EchoUpstream {
 public:
  EchoUpstream(std::string label, const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
      // The handler keeps its own copy of the label, since the parameter is gone once the
      // constructor returns and requests arrive later.
      server_.Handle(path, [label](const http::Request& req, http::Response& res) {
        res.SetContent(label + " " + req.method + " " + req.path +
                           (req.HasHeader("Authorization") ? " with Authorization" : ""),
                       "text/plain");
      });
    }
    auto bound = server_.Bind("127.0.0.1:0");
    // Port 0 means that the bind failed. No thread is started then, and tests check port() before
    // they use the upstream.
    port_ = bound.ok() ? bound.value() : 0;
    if (port_ > 0) thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~EchoUpstream() {
    // Stop makes Serve return so that the thread can be joined. Both happen before server_ is
    // destroyed, because the thread works on it.
    server_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  http::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Only the owner passes, and only to the Control API; the proxy listens on
// the address it was given and on no other.
TEST_F(CaddyProcessTest, OnlyTheOwnerReachesTheControlApi) {
  InstallCaddyExecutable();
  if (IsSkipped()) return;
  // The upstream also answers on paths the proxy must not forward. If one got through, it would
  // come back as 200 and not as the expected 404.
  EchoUpstream upstream(
      "upstream", {"/v1/control/list-runs", "/v1/control/start-run", "/v1/runtime/acquire-task",
                   "/v1/fleet/create-node", "/v1/controlx", "/"});
  const int upstreamPort = upstream.port();
  ASSERT_GT(upstreamPort, 0);

  // The real path: secret made, hashed by this Caddy, snippet written.
  ASSERT_TRUE(routes_.CreateDefaultCaddyfile().ok());
  CaptureStdout();
  // This comes before the first route, because each route block imports the snippet it writes.
  Status st = routes_.ConfigureControlAccess("127.0.0.1");
  GetCapturedStdout();
  ASSERT_TRUE(st.ok()) << st.message();
  const std::string secretFile = corvane_ + "/config/proxy_secret";
  auto secret = ReadSecretFile(secretFile);
  ASSERT_TRUE(secret.ok()) << secret.message();
  struct stat fileStat {
  }, dirStat{};
  ASSERT_EQ(::stat(secretFile.c_str(), &fileStat), 0);
  ASSERT_EQ(::stat((corvane_ + "/config").c_str(), &dirStat), 0);
  EXPECT_EQ(fileStat.st_mode & 07777, 0600u);
  EXPECT_EQ(dirStat.st_mode & 07777, 0700u);
  const std::string text = Slurp(caddyfile_);
  // The file may hold the hash only. The check after it fixes the hash's form as well: bcrypt with
  // cost 04, which the CPU measurement at the end of this test depends on.
  EXPECT_EQ(text.find(secret.value()), std::string::npos) << "secret in the Caddyfile";
  // The spelling this Caddy reads.
  EXPECT_NE(text.find(fmt::format("\t{} {{\n\t\tcorvane $2b$04$",
                                  TestCaddyWantsLegacyBasicAuth() ? "basicauth" : "basic_auth")),
            std::string::npos)
      << text;

  ASSERT_TRUE(caddy_.Start().ok());
  ASSERT_TRUE(WaitAdmin(socket_, true));
  const int port = FreePort();
  ASSERT_TRUE(routes_.SetControlRoute(port, fmt::format("127.0.0.1:{}", upstreamPort)).ok());

  // `flwr` sends the basic credentials, base64 and all, as a bearer token.
  auto bearer = [](const std::string& user, const std::string& password) {
    // BasicAuth returns "Basic <base64>"; what follows the space is sent again behind "Bearer ".
    std::string basic = BasicAuth(user, password).begin()->second;
    return http::Headers{{"Authorization", "Bearer " + basic.substr(basic.find(' ') + 1)}};
  };
  // The rows show that the password check comes before the choice of path: without credentials a
  // runtime path gives 401, and the owner gets 404 for it. "/v1/controlx" checks that the prefix
  // ends at the slash.
  struct Case {
    std::string name, user, password, method, path;
    int status;
    bool asBearer = false;
  } cases[] = {
      {"no credentials", "", "", "GET", "/v1/control/list-runs", 401},
      {"owner, bearer token", "corvane", secret.value(), "GET", "/v1/control/list-runs", 200, true},
      {"wrong secret, bearer token", "corvane", "not-the-secret", "GET", "/v1/control/list-runs",
       401, true},
      {"other user, bearer token", "root", secret.value(), "GET", "/v1/control/list-runs", 401,
       true},
      {"no credentials, runtime", "", "", "POST", "/v1/runtime/acquire-task", 401},
      {"wrong secret", "corvane", "not-the-secret", "GET", "/v1/control/list-runs", 401},
      {"other user", "root", secret.value(), "GET", "/v1/control/list-runs", 401},
      {"owner, Control API", "corvane", secret.value(), "GET", "/v1/control/list-runs", 200},
      {"owner, Control API POST", "corvane", secret.value(), "POST", "/v1/control/start-run", 200},
      {"owner, runtime", "corvane", secret.value(), "POST", "/v1/runtime/acquire-task", 404},
      {"owner, Fleet API", "corvane", secret.value(), "POST", "/v1/fleet/create-node", 404},
      {"owner, look-alike prefix", "corvane", secret.value(), "GET", "/v1/controlx", 404},
      {"owner, root", "corvane", secret.value(), "GET", "/", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::HttpClient client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    // An empty user stands for a request with no Authorization header at all, which is not the
    // same as empty credentials.
    http::Headers auth = c.user.empty() ? http::Headers{}
                         : c.asBearer   ? bearer(c.user, c.password)
                                        : BasicAuth(c.user, c.password);
    auto res =
        c.method == "GET" ? client.Get(c.path, auth) : client.Post(c.path, auth, "", "text/plain");
    ASSERT_TRUE(res) << "no reply";
    EXPECT_EQ(res->status, c.status);
    if (c.status == 200) {
      // Only the start of the body is compared, since the upstream adds a note when it receives an
      // Authorization header.
      EXPECT_EQ(res->body.rfind("upstream " + c.method + " " + c.path, 0), 0u) << res->body;
    }
  }

  // 127.0.0.2 is this host too, but not the address the proxy was given.
  testutil::HttpClient other("127.0.0.2", port);
  other.set_connection_timeout(2);
  auto res = other.Get("/v1/control/list-runs");
  // The streamed part is evaluated only if the expectation fails, that is when there is a reply,
  // so res is not null there.
  EXPECT_FALSE(res) << "answered on 127.0.0.2: " << res->status;

  // A wrong password costs Caddy one hash: cheap, so strangers cannot pin
  // the login node's CPUs with guesses.
  auto caddyCPU = [] {
    long ticks = 0;
    for (pid_t pid : ChildProcesses()) {
      auto stat = ReadFile(fmt::format("/proc/{}/stat", pid));
      if (!stat.ok()) continue;
      // utime and stime are fields 14 and 15; the 12 after the state come first.
      std::istringstream rest(stat->substr(stat->rfind(')') + 2));
      std::string field;
      // The text starts at the state, field 3, so dropping 11 words removes fields 3 to 13 and
      // leaves utime and stime next.
      for (int i = 0; i < 11; ++i) rest >> field;
      long user = 0, system = 0;
      rest >> user >> system;
      ticks += user + system;
    }
    // Converts clock ticks to milliseconds: at 100 ticks per second, 7 ticks are 70 ms.
    return ticks * 1000 / ::sysconf(_SC_CLK_TCK);
  };
  constexpr int kGuesses = 20;
  // Caddy has used CPU time for starting and for the cases above, so only the difference counts.
  const long before = caddyCPU();
  for (int i = 0; i < kGuesses; ++i) {
    testutil::HttpClient client("127.0.0.1", port);
    client.set_read_timeout(10);
    auto guess = client.Get("/v1/control/list-runs", BasicAuth("corvane", fmt::format("g{}", i)));
    ASSERT_TRUE(guess);
    EXPECT_EQ(guess->status, 401);
  }
  // At most 5 ms per guess, 100 ms for all 20. The sum covers every child of this process; the
  // upstream runs on a thread here and adds nothing to it.
  EXPECT_LT(caddyCPU() - before, 5 * kGuesses)
      << "ms of Caddy's CPU for " << kGuesses << " wrong passwords";
}

TEST_F(CaddyProcessTest, StartStopsCaddyLeftFromEarlierStart) {
  StartRealCaddy();
  if (IsSkipped() || HasFatalFailure()) return;
  std::vector<pid_t> first = ProcessesWithArg(caddyfile_);
  // One process must be found before the second start; otherwise comparing the PIDs below would
  // prove nothing.
  ASSERT_EQ(first.size(), 1u);

  CaptureStdout();
  Status st = caddy_.Start();
  std::string out = GetCapturedStdout();
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(out.rfind("ℹ Stopping Caddy left running by an earlier start...\n", 0), 0u) << out;
  // Start has returned, but the new Caddy may still be on its way to opening the socket, so the
  // test waits before it counts processes and reloads.
  ASSERT_TRUE(WaitAdmin(socket_, true));

  std::vector<pid_t> now = ProcessesWithArg(caddyfile_);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], first[0]);
  // The new one is the one that answers and takes reloads.
  EXPECT_TRUE(caddy_.Reload().ok());
}

// ---------------------------------------------------------------------------
// The server node's front.

TEST(FrontCaddyfile, Text) {
  // The values are given in the order of the struct's fields, so a field added in the middle would
  // shift those after it. The text below shows where each one ends up.
  const proxy::FrontConfig config{"10.213.0.11",   9093,       "127.0.0.1:9093",
                                  kTestHash,       false,      "/t/server.crt",
                                  "/t/server.key", "/t/ca.crt"};
  auto text = proxy::FrontCaddyfile(config);
  ASSERT_TRUE(text.ok()) << text.message();
  EXPECT_EQ(text.value(), fmt::format("{{\n"
                                      "\tadmin off\n"
                                      "\tauto_https off\n"
                                      "\tservers {{\n"
                                      "\t\tprotocols h1 h2\n"
                                      "\t}}\n"
                                      "}}\n"
                                      "https://:9093 {{\n"
                                      "\tbind 10.213.0.11\n"
                                      "\ttls /t/server.crt /t/server.key\n"
                                      "\thandle /v1/fleet/* {{\n"
                                      "\t\treverse_proxy https://127.0.0.1:9093 {{\n"
                                      "\t\t\ttransport http {{\n"
                                      "\t\t\t\ttls_trusted_ca_certs /t/ca.crt\n"
                                      "\t\t\t}}\n"
                                      "\t\t}}\n"
                                      "\t}}\n"
                                      "\thandle /v1/control/* {{\n"
                                      "\t\tbasic_auth {{\n"
                                      "\t\t\tcorvane {}\n"
                                      "\t\t}}\n"
                                      "\t\treverse_proxy https://127.0.0.1:9093 {{\n"
                                      "\t\t\theader_up -Authorization\n"
                                      "\t\t\ttransport http {{\n"
                                      "\t\t\t\ttls_trusted_ca_certs /t/ca.crt\n"
                                      "\t\t\t}}\n"
                                      "\t\t}}\n"
                                      "\t}}\n"
                                      "\thandle {{\n"
                                      "\t\trespond 404\n"
                                      "\t}}\n"
                                      "}}\n",
                                      kTestHash));
  proxy::FrontConfig v6 = config;
  v6.listenHost = "fd00::11";
  auto v6text = proxy::FrontCaddyfile(v6);
  ASSERT_TRUE(v6text.ok()) << v6text.message();
  // The bind address is written without brackets, although an IPv6 address in a URL would need
  // them.
  EXPECT_NE(v6text->find("https://:9093 {\n\tbind fd00::11\n"), std::string::npos);
  // Copies the valid configuration and changes one field, so each bad row has a single reason to
  // be refused.
  auto with = [&](auto change) {
    proxy::FrontConfig c = config;
    change(c);
    return c;
  };
  struct {
    std::string name;
    proxy::FrontConfig config;
    std::string error;
  } bad[] = {
      {"host with space", with([](auto& c) { c.listenHost = "10.0.0.1 x"; }), "invalid target"},
      {"port zero", with([](auto& c) { c.port = 0; }), "invalid port 0"},
      {"upstream without port", with([](auto& c) { c.upstream = "127.0.0.1"; }), "invalid target"},
      {"hash with brace", with([](auto& c) { c.passwordHash = "$2a$}"; }), "invalid password"},
      {"no certificate", with([](auto& c) { c.certFile = ""; }), "not an absolute path"},
      {"key path with newline", with([](auto& c) { c.keyFile = "/k\n}"; }),
       "control character in a path"},
      {"relative CA", with([](auto& c) { c.caFile = "ca.crt"; }), "not an absolute path"},
  };
  for (const auto& b : bad) {
    auto got = proxy::FrontCaddyfile(b.config);
    ASSERT_FALSE(got.ok()) << b.name;
    EXPECT_EQ(got.message().rfind(b.error, 0), 0u) << b.name << ": " << got.message();
  }
}

// `curl` against the front: the reply's status, or -1 when no TLS session
// came about; `body` gets what was answered.
int Curl(const std::vector<std::string>& args, std::string* body) {
  // curl prints the status on a line of its own after the body. Without -f, a reply of 401 or 404
  // still counts as success for curl, so the status can be read.
  std::vector<std::string> all = {"-sS", "--max-time", "10", "-w", "\n%{http_code}"};
  all.insert(all.end(), args.begin(), args.end());
  process::Options options;
  options.output = process::Output::kStdoutOnly;
  process::Completed done;
  // Any failure of curl ends here, a refused connection or a timeout included, and leaves *body as
  // it was.
  if (!process::Run("curl", all, options, &done).ok()) return -1;
  // The last line break is the one that -w added: "hi\n200" gives the body "hi" and the status
  // 200, even when the body has line breaks of its own.
  const size_t nl = done.output.rfind('\n');
  if (body) *body = done.output.substr(0, nl);
  return std::stoi(done.output.substr(nl + 1));
}

// SuperNodes pass to the Fleet API, the owner to the Control API, nobody to
// anything else; both legs speak TLS and trust the stack's CA alone, and the
// SuperLink stays on its own address.
TEST_F(CaddyProcessTest, FrontLetsThroughFleetAndOwnerOnly) {
  InstallCaddyExecutable();
  if (IsSkipped()) return;
  CORVANE_REQUIRE(process::LookPath("openssl").ok() && process::LookPath("curl").ok(),
                  "openssl or curl missing");
  // 127.0.0.2 stands for the node's address: same port, another address.
  auto tls = flower::MakeStackTLS(home_ + "/tls", "127.0.0.2");
  ASSERT_TRUE(tls.ok()) << tls.message();

  // The SuperLink stand-in: the stack's certificate on loopback, saying what
  // reached it and with which Authorization.
  const int port = FreePort();
  const std::string upstreamDir = home_ + "/superlink";
  // The braces doubled once come out as Caddy's own placeholders. The Authorization value stands
  // between square brackets, so an empty pair proves that the header did not arrive.
  Write(upstreamDir + "/Caddyfile",
        fmt::format("{{\n\tadmin off\n\tauto_https off\n}}\n"
                    "https://:{} {{\n\tbind 127.0.0.1\n\ttls {} {}\n"
                    "\trespond \"superlink {{method}} {{path}} [{{header.Authorization}}]\"\n}}\n",
                    port, tls->certFile, tls->keyFile));
  process::Options options;
  options.output = process::Output::kDiscard;
  // Caddy keeps its own data below these directories; this puts them inside the test's HOME, which
  // is removed at the end.
  options.extra_env = {"XDG_DATA_HOME=" + upstreamDir, "XDG_CONFIG_HOME=" + upstreamDir};
  auto upstream = process::Spawn(
      corvane_ + "/bin/caddy",
      {"run", "--config", upstreamDir + "/Caddyfile", "--adapter", "caddyfile"}, options);
  ASSERT_TRUE(upstream.ok()) << upstream.message();

  // The front listens on the same port as its upstream, on another address. This works only
  // because both bind to one address each.
  proxy::FrontConfig config{"127.0.0.2",
                            port,
                            fmt::format("127.0.0.1:{}", port),
                            kTestHash,
                            TestCaddyWantsLegacyBasicAuth(),
                            tls->certFile,
                            tls->keyFile,
                            tls->caFile};
  auto pid = proxy::StartFront(corvane_ + "/bin/caddy", home_ + "/front", config);
  ASSERT_TRUE(pid.ok()) << pid.message();
  struct stat dir {};
  ASSERT_EQ(::stat((home_ + "/front").c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  bool up = false;
  // Waits up to about 10 seconds for both processes, since a front without its upstream could not
  // forward the first request.
  for (int i = 0; i < 200 && !up; ++i) {
    up = PortAccepts("127.0.0.2", port) && PortAccepts("127.0.0.1", port);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << "front or stand-in did not come up";

  const std::string front = fmt::format("https://127.0.0.2:{}", port);
  const std::vector<std::string> trust = {"--cacert", tls->caFile};
  const std::vector<std::string> owner = {"-u", fmt::format("corvane:{}", kTestSecret)};
  // The flags are a list of lists so that rows can combine the shared pieces. An empty list leaves
  // out --cacert too, so curl falls back on the CAs it trusts by default and refuses the front's
  // certificate.
  struct Case {
    std::string name, method, path;
    std::vector<std::vector<std::string>> flags;
    int status;
    std::string body;  // when not empty: what the SuperLink must have seen
  } cases[] = {
      {"Fleet API, no credentials",
       "POST",
       "/v1/fleet/create-node",
       {trust},
       200,
       "superlink POST /v1/fleet/create-node []"},
      {"Control API, no credentials", "GET", "/v1/control/list-runs", {trust}, 401, ""},
      // The SuperLink refuses any Authorization but its own.
      {"Control API, owner",
       "GET",
       "/v1/control/list-runs",
       {trust, owner},
       200,
       "superlink GET /v1/control/list-runs []"},
      // What the login proxy sends on: the Host `flwr` gave it.
      {"Control API, owner, via the login proxy",
       "GET",
       "/v1/control/list-runs",
       {trust, owner, {"-H", "Host: 127.0.0.1:9093"}},
       200,
       "superlink GET /v1/control/list-runs []"},
      {"runtime route", "POST", "/v1/runtime/acquire-task", {trust}, 404, ""},
      {"runtime route, owner", "POST", "/v1/runtime/acquire-task", {trust, owner}, 404, ""},
      {"root", "GET", "/", {trust, owner}, 404, ""},
      // Only the stack's CA vouches for the front.
      {"client without the stack's CA", "POST", "/v1/fleet/create-node", {}, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-X", c.method};
    for (const auto& f : c.flags) args.insert(args.end(), f.begin(), f.end());
    args.push_back(front + c.path);
    std::string body;
    EXPECT_EQ(Curl(args, &body), c.status);
    // Only rows that reach the upstream name a body; for the others the status alone is compared.
    if (!c.body.empty()) {
      EXPECT_EQ(body, c.body);
    }
  }
  // Plain HTTP gets nowhere near the SuperLink.
  std::string body;
  // The listener expects TLS on this port and answers a plain request with 400 itself, so nothing
  // is forwarded.
  EXPECT_EQ(Curl({fmt::format("http://127.0.0.2:{}/v1/fleet/create-node", port)}, &body), 400);
  StopProcess(pid.value());
  StopProcess(upstream.value());
}

// The stack's certificates: the node's one chains to the CA and names the
// node and loopback, the loopback one names loopback alone; the CA's key
// lived only in node-local scratch space and is gone, the rest is private.
TEST(StackTLS, MadeByOpenSSL) {
  CORVANE_REQUIRE(process::LookPath("openssl").ok(), "openssl missing");
  testutil::TempDir dir;
  const std::string tlsDir = dir.path() + "/job/tls";
  const std::string scratch = dir.path() + "/scratch";
  ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
  // openssl as it was called, to see where the CA's key was written.
  const std::string openssl = dir.path() + "/openssl";
  testutil::WriteExecutable(
      openssl, "#!/bin/sh\necho \"$*\" >> " + dir.path() + "/openssl.calls\nexec openssl \"$@\"\n");
  // The wrapper is called by its full path and writes down its arguments before it runs the
  // installed openssl, so the real work is done and can be looked at afterwards.
  auto tls = flower::MakeStackTLS(tlsDir, "10.213.0.11", openssl, scratch);
  ASSERT_TRUE(tls.ok()) << tls.message();
  const std::string calls = testutil::ReadTestFile(dir.path() + "/openssl.calls");
  EXPECT_NE(calls.find("-out " + scratch + "/corvane-stack-ca."), std::string::npos) << calls;
  EXPECT_EQ(calls.find(tlsDir + "/ca.key"), std::string::npos) << calls;
  // Together with the recorded path this shows both halves: the CA's key was written to the
  // scratch directory, and nothing is left there once the call returns.
  EXPECT_TRUE(std::filesystem::is_empty(scratch));
  process::Completed done;
  for (const std::string& cert : {tls->certFile, tls->loopbackCertFile}) {
    ASSERT_TRUE(process::Run("openssl", {"verify", "-CAfile", tls->caFile, cert}, {}, &done).ok())
        << done.output;
  }
  ASSERT_TRUE(
      process::Run("openssl", {"x509", "-noout", "-text", "-in", tls->certFile}, {}, &done).ok());
  // The order is fixed as well: the node's own address first, then loopback.
  EXPECT_NE(done.output.find("IP Address:10.213.0.11, IP Address:127.0.0.1"), std::string::npos)
      << done.output;
  ASSERT_TRUE(
      process::Run("openssl",
                   {"x509", "-noout", "-ext", "subjectAltName", "-in", tls->loopbackCertFile}, {},
                   &done)
          .ok());
  EXPECT_EQ(done.output, "X509v3 Subject Alternative Name: \n    IP Address:127.0.0.1\n");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tlsDir)) {
    names.push_back(e.path().filename());
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
  }
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared. The exact list also shows that no ca.key was left beside the certificates.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ca.crt", "loopback.crt", "loopback.key", "server.crt",
                                             "server.key"}));
  struct stat st {};
  ASSERT_EQ(::stat(tlsDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A failed step leaves no key behind either.
  testutil::WriteExecutable(openssl,
                            "#!/bin/sh\n[ \"$1\" = x509 ] && exit 1\nexec openssl \"$@\"\n");
  // The script now fails at the first `x509` command and passes the others on, so the steps before
  // it really run and the cleanup after a failure has something to do.
  EXPECT_FALSE(
      flower::MakeStackTLS(dir.path() + "/failed/tls", "10.213.0.11", openssl, scratch).ok());
  EXPECT_TRUE(std::filesystem::is_empty(scratch));

  // A fresh stack, a fresh CA: one stack's certificate means nothing to another.
  auto other = flower::MakeStackTLS(dir.path() + "/other/tls", "10.213.0.11");
  ASSERT_TRUE(other.ok()) << other.message();
  EXPECT_FALSE(
      process::Run("openssl", {"verify", "-CAfile", other->caFile, tls->certFile}, {}, &done).ok());

  // Nothing that could carry OpenSSL configuration syntax is accepted.
  for (const char* bad : {"", "10.0.0.1,DNS:evil", "a b", "x\ny"}) {
    // The empty name is refused, and so are names with a comma, a space or a line break, which
    // could add entries to the subjectAltName line or lines to the configuration.
    EXPECT_FALSE(flower::MakeStackTLS(dir.path() + "/bad/tls", bad).ok()) << bad;
  }
  // A host that is not an IP address has to be entered as DNS; loopback is added as an IP either
  // way.
  EXPECT_NE(flower::OpenSSLConfig("node-1.cluster")
                .find("subjectAltName = DNS:node-1.cluster,IP:127.0.0.1"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// End to end through the proxy. The site listens on every local address at
// the port, so the upstream with the same port lives in a network namespace
// of its own, reached over a veth pair that never leaves the machine.

class Namespace {
 public:
  Status Create() {
    const int pid = ::getpid();
    name_ = fmt::format("corvane-caddy-{}", pid);
    hostIf_ = fmt::format("cvh{}", pid);
    const std::string nsIf = fmt::format("cvn{}", pid);
    const std::string net = fmt::format("10.214.{}.{}", (pid / 64) % 256, (pid % 64) * 4);
    const std::string base = net.substr(0, net.rfind('.') + 1);
    const int last = std::stoi(net.substr(net.rfind('.') + 1));
    hostAddr_ = base + std::to_string(last + 1);
    nsAddr_ = base + std::to_string(last + 2);
    std::vector<std::vector<std::string>> steps = {
        {"netns", "add", name_},
        {"link", "add", hostIf_, "type", "veth", "peer", "name", nsIf, "netns", name_},
        {"addr", "add", hostAddr_ + "/30", "dev", hostIf_},
        {"link", "set", hostIf_, "up"},
        {"-n", name_, "addr", "add", nsAddr_ + "/30", "dev", nsIf},
        {"-n", name_, "link", "set", nsIf, "up"},
        {"-n", name_, "link", "set", "lo", "up"},
    };
    // Set before the first step, so the destructor also cleans up when a later step fails halfway.
    created_ = true;
    for (const auto& args : steps) {
      process::Completed done;
      if (Status st = process::Run("ip", args, {}, &done); !st.ok()) {
        std::string command = "ip";
        for (const auto& a : args) command += " " + a;
        return Error(fmt::format("{}: {}: {}", command, st.message(), done.output));
      }
    }
    return Status::Ok();
  }

  ~Namespace() {
    // Deleting the host's end of a veth pair removes the other end too. Results are ignored
    // because after a partial Create some of these things may not exist.
    if (!created_) return;
    process::Completed done;
    (void)process::Run("ip", {"link", "del", hostIf_}, {}, &done);
    (void)process::Run("ip", {"netns", "del", name_}, {}, &done);
  }

  const std::string& name() const { return name_; }
  const std::string& nsAddr() const { return nsAddr_; }

 private:
  bool created_ = false;
  std::string name_, hostIf_, hostAddr_, nsAddr_;
};

// An HTTP server on its own thread inside the namespace; sockets belong to
// the namespace of the thread that creates them.
class NamespacedUpstream {
 public:
  // Can be called once per object, since a promise gives out its future and takes a value only one
  // time. It returns when the thread has bound its socket or failed, so a success means that
  // connections are accepted.
  Status Start(const std::string& ns, const std::string& addr, int port) {
    server_.Handle("/v1/control/list-runs", [](const http::Request& req, http::Response& res) {
      res.SetContent("flower-control " + req.version + " " + req.path, "text/plain");
    });
    auto ready = bound_.get_future();
    thread_ = std::thread([this, ns, addr, port] {
      int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      // setns moves only the calling thread, so the test's own thread and the proxy stay in the
      // original namespace. Bind has to come after it, on the same thread.
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        bound_.set_value(fmt::format("setns {}: {}", ns, strerror(errno)));
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
      if (auto bound = server_.Bind(fmt::format("{}:{}", addr, port)); !bound.ok()) {
        bound_.set_value(bound.message());
        return;
      }
      // The value is set before Serve, which blocks until Stop; the other way round Start would
      // wait forever.
      bound_.set_value("");
      (void)server_.Serve();
    });
    std::string err = ready.get();
    if (!err.empty()) return Error(err);
    return Status::Ok();
  }

  ~NamespacedUpstream() {
    server_.Stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  http::Server server_;
  std::promise<std::string> bound_;  // "" once listening, else why not
  std::thread thread_;
};

TEST_F(CaddyProcessTest, ProxiesHttp11ToUpstream) {
  CORVANE_REQUIRE(::geteuid() == 0, "network namespaces need root");
  CORVANE_REQUIRE(process::LookPath("ip").ok(), "no ip command");
  // Declared before the upstream, so it is destroyed after it: the server stops first and then its
  // namespace is taken down.
  Namespace ns;
  Status st = ns.Create();
  ASSERT_TRUE(st.ok()) << st.message();
  const int port = FreePort();
  NamespacedUpstream upstream;
  st = upstream.Start(ns.name(), ns.nsAddr(), port);
  ASSERT_TRUE(st.ok()) << st.message();

  StartRealCaddy();
  if (IsSkipped() || HasFatalFailure()) return;
  // The upstream has the same port number as the site but another address, so the proxy has to
  // dial the namespace's end of the pair and cannot reach itself.
  st = routes_.SetControlRoute(port, fmt::format("{}:{}", ns.nsAddr(), port));
  ASSERT_TRUE(st.ok()) << st.message();

  testutil::HttpClient client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  auto res = client.Get("/v1/control/list-runs", BasicAuth("corvane", kTestSecret));
  ASSERT_TRUE(res) << "no reply";
  EXPECT_EQ(res->status, 200);
  // The upstream reports the version of the request it received, so this line proves that the
  // proxy spoke HTTP/1.1 to it and passed the path on unchanged.
  EXPECT_EQ(res->body, "flower-control HTTP/1.1 /v1/control/list-runs");
  // Caddy says it proxied the reply: Debian's 2.6 as the Server, newer ones in Via.
  EXPECT_TRUE(res->get_header_value("Server") == "Caddy" ||
              res->get_header_value("Via") == "1.1 Caddy")
      << "Server: " << res->get_header_value("Server") << ", Via: " << res->get_header_value("Via");
}

}  // namespace
}  // namespace corvane
