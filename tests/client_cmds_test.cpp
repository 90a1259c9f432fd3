// The client commands run as the built binary against a real `corvane start`
// on loopback, whose SLURM commands are stand-in scripts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testutil.h"
#include "util/process.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Env = std::map<std::string, std::string>;

// The server gets this in its environment, and both ClientEnv and Request send it, so a test that
// wants a refusal has to replace it in its own Env.
const std::string kToken = "client-test-token-0123456789abcdef";
// Bounds for waits that finish in a few seconds; they only keep a broken
// build from hanging the suite.
constexpr auto kPatience = std::chrono::seconds(90);

// A file that does not exist reads as "". Tests rely on that to show that nothing was submitted,
// and Eventually can poll a path before its writer has created it.
std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Creates the parent directories first, so callers can name paths under .corvane that nothing has
// made yet. The stream closes on return, so a command started afterwards sees the whole text.
// Without `append` any earlier content is replaced.
void WriteText(const std::string& path, const std::string& text, bool append = false) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  f << text;
}

void WriteScript(const std::string& path, const std::string& text) {
  WriteText(path, text);
  ::chmod(path.c_str(), 0755);
}

// An empty needle is found in every string, so a table row whose expected text is "" accepts any
// output.
bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Owns one directory for the length of a scope. If mkdtemp fails, path_ stays empty: the
// destructor then removes nothing, and ClientCommands::SetUp stops the test.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and `tmpl`
    // holds the real name afterwards. With TMPDIR unset or empty the template is
    // /tmp/corvane-client-XXXXXX.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/corvane-client-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    // With an error_code, remove_all reports a file system error there instead of throwing it out
    // of the destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Binds to port 0, which makes the kernel choose an unused port, and reads the choice back with
// getsockname. The socket is closed before the return so that a child can bind the port itself.
// The result is 0 if either call fails.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// What a finished command left behind. The tests tell success from failure by exit_code, and which
// stream a message went to by `out` and `err`.
struct Outcome {
  int exit_code = -1;  // -1: killed or never finished
  std::string out, err;
};

std::string Describe(const Outcome& o) {
  return "exit " + std::to_string(o.exit_code) + "\n--- stdout\n" + o.out + "--- stderr\n" + o.err;
}

// A corvane child whose stdout and stderr go to files, readable while it runs.
// One that is still running when dropped is killed.
class Child {
 public:
  Child(const std::vector<std::string>& args, const Env& env, const std::string& dir) {
    // Shared by all children of the test process, so each gets its own pair of files even in the
    // same directory: run1.out and run1.err, then run2.out and run2.err.
    static int serial = 0;
    std::string stem = dir + "/run" + std::to_string(++serial);
    out_ = stem + ".out";
    err_ = stem + ".err";
    // With `sh -c`, the word after the script becomes $0 and the rest $1 onwards. So $0 is the
    // binary and $1 and $2 the two files; `shift 2` drops those and leaves "$@" as the command's
    // own arguments. `exec` puts corvane in the shell's place under the same process ID, so
    // signals and the exit status are corvane's and not a shell's.
    std::vector<std::string> argv = {"-c",
                                     R"(out=$1 err=$2; shift 2; exec "$0" "$@" >"$out" 2>"$err")",
                                     CORVANE_BINARY, out_, err_};
    argv.insert(argv.end(), args.begin(), args.end());
    process::Options options;
    for (const auto& [k, v] : env) options.extra_env.push_back(k + "=" + v);
    auto pid = process::Spawn("/bin/sh", argv, options);
    // If the spawn fails, pid_ stays -1: Running is false, Kill does nothing, and Wait returns at
    // once with exit code -1.
    if (pid.ok()) pid_ = pid.value();
  }
  ~Child() { Kill(SIGKILL); }
  // Two copies would hold the same process ID, and each would try to kill and reap it.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::string Out() const { return ReadText(out_); }
  std::string Err() const { return ReadText(err_); }

  // The exit status once the child ends; killed when it outlasts kPatience.
  Outcome Wait() {
    Outcome o;
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    // Each way out of this loop leaves pid_ at -1: the child is reaped here, or Kill reaps it
    // after a waitpid error or a missed deadline. The output is read after the loop, so it is
    // complete for a child that ended by itself and still available for one that was killed.
    while (pid_ > 0) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // Once a child is reaped the kernel may give its number to another process. Forgetting it
        // here keeps the destructor's Kill from signalling a stranger.
        pid_ = -1;
        // A child ended by a signal has no exit status, so exit_code keeps its -1 and no test can
        // mistake a crash for an ordinary failure with 1.
        if (WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
      } else if (r < 0 || std::chrono::steady_clock::now() > deadline) {
        Kill(SIGKILL);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    o.out = Out();
    o.err = Err();
    return o;
  }

  // Also reaps: waitpid with WNOHANG returns 0 while the child runs, and any other result makes
  // this forget the process. The exit status is dropped then, so a later Wait gives the output but
  // exit code -1.
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }

  // Sends the signal and then blocks until the child has ended, however long that takes, so the
  // child is gone when this returns. A child already reaped is left alone, which lets TearDown and
  // the destructor both call it.
  void Kill(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string out_, err_;
};

// Polls `read` until it contains `needle`; false after kPatience.
bool Eventually(const std::function<std::string()>& read, const std::string& needle) {
  // The text is tested before the clock, so a needle that is already there is found at once. Each
  // round searches only what that call of `read` returns, so `read` has to give the whole output
  // so far and not just the newest part.
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!Contains(read(), needle)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// sbatch keeps the submitted script for inspection; scancel notes its IDs.
void WriteStandInSlurm(const std::string& bin) {
  // The loop `for last; do :; done` walks the arguments and leaves the final one in $last. Each
  // submission overwrites submitted.sh, so it shows the latest script. The reply always names job
  // 42, which is where the 42 in the tests' expected texts comes from.
  WriteScript(bin + "/sbatch",
              "#!/bin/sh\n# the script comes last, after any options\nfor last; do :; done\n"
              "cp \"$last\" \"$HOME/submitted.sh\"\necho \"Submitted batch job 42\"\n");
  // Appends a line per call, so the log shows which jobs were cancelled, in what order, and that
  // none was cancelled twice.
  WriteScript(bin + "/scancel", "#!/bin/sh\necho \"$@\" >> \"$HOME/scancel.log\"\n");
  WriteScript(bin + "/sinfo", "#!/bin/sh\necho \"node1 idle 0/4/0/4 8000 7000 (null)\"\n");
  // Prints the same table on each call, whatever was submitted or cancelled before.
  WriteScript(bin + "/squeue",
              "#!/bin/sh\necho \"JOBID PARTITION NAME STATE\"\necho \"42 debug flower-stack "
              "PENDING\"\n");
  // Echoes its third argument, so the "JobId=42" that the monitor test looks for also shows that
  // the server passed the job's ID in that place.
  WriteScript(bin + "/scontrol", "#!/bin/sh\necho \"JobId=$3 JobName=flower-stack\"\n");
}

// A temporary HOME, stand-in SLURM commands first on PATH, and `corvane
// start` on a free loopback port.
class ClientCommands : public testing::Test {
 protected:
  // Runs before each test, so each one has an empty home and a server of its own, and no stack
  // carries over from one test to the next.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    home_ = dir_ / "home";
    fs::create_directories(home_);
    WriteStandInSlurm(dir_ / "bin");
    // A port taken between FreePort and the bind makes the server exit; try another.
    for (int attempt = 0; attempt < 5 && !server_; ++attempt) {
      port_ = FreePort();
      url_ = "http://127.0.0.1:" + std::to_string(port_);
      // Held in a local until it proves healthy. If it does not, leaving the loop body destroys
      // the Child, which kills and reaps the server before the next attempt starts on another
      // port.
      auto server = std::make_unique<Child>(
          std::vector<std::string>{"start", "--host", "127.0.0.1", "--port", std::to_string(port_),
                                   "--insecure-http"},
          Env{{"HOME", home_},
              {"PATH", (dir_ / "bin") + ":/usr/bin:/bin"},
              {"CORVANE_API_TOKEN", kToken},
              {"USER", "tester"}},
          dir_.path());
      if (WaitHealthy(*server)) server_ = std::move(server);
    }
    // After this fatal failure googletest skips the test body but still calls TearDown, which is
    // why TearDown checks server_ for null.
    ASSERT_TRUE(server_) << "corvane start did not come up";
  }

  void TearDown() override {
    // Kill waits for the server to exit, so the process is gone before dir_ removes its home.
    if (server_) server_->Kill(SIGTERM);
  }

  bool WaitHealthy(Child& server) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    // Running is asked in each round so that a server that exited, for example because its port
    // was taken, ends the wait within one round instead of using up the whole of kPatience.
    while (server.Running() && std::chrono::steady_clock::now() < deadline) {
      testutil::HttpClient cli("127.0.0.1", port_);
      // Keeps a single connection attempt short, so the loop gets back to checking the process and
      // the deadline.
      cli.set_connection_timeout(1, 0);
      if (auto r = cli.Get("/health"); r && r->status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // What the client commands need to find the server and be let in.
  Env ClientEnv() const {
    return {{"HOME", home_},
            {"CORVANE_API_TOKEN", kToken},
            {"CORVANE_SERVER", url_},
            {"CORVANE_ALLOW_HTTP", "1"}};
  }

  // Returns while the command is still running, for tests that watch its output grow or change the
  // server's state underneath it. Dropping the pointer kills the command.
  std::unique_ptr<Child> Start(const std::vector<std::string>& args, const Env& env) {
    return std::make_unique<Child>(args, env, dir_.path());
  }
  std::unique_ptr<Child> Start(const std::vector<std::string>& args) {
    return Start(args, ClientEnv());
  }
  // The temporary Child lives until Wait has returned, so the command has ended by the time the
  // caller sees the Outcome.
  Outcome Run(const std::vector<std::string>& args, const Env& env) {
    return Start(args, env)->Wait();
  }
  Outcome Run(const std::vector<std::string>& args) { return Run(args, ClientEnv()); }

  // A request straight to the server, as a node agent or curl would send it.
  testutil::HttpResult Request(const std::string& method, const std::string& path,
                               const std::string& body = "") {
    testutil::HttpClient cli("127.0.0.1", port_);
    http::Headers auth = {{"Authorization", "Bearer " + kToken}};
    if (method == "POST") return cli.Post(path.c_str(), auth, body, "application/json");
    // Any method other than POST and DELETE goes out as a GET, and the body is sent with POST
    // only.
    if (method == "DELETE") return cli.Delete(path.c_str(), auth);
    return cli.Get(path.c_str(), auth);
  }

  std::string LogPath(const std::string& ext) const {
    return home_ + "/.corvane/logs/flower-stack-42." + ext;
  }

  // Members are destroyed in reverse order of declaration. As dir_ stands before server_, the
  // server is gone before its directory is removed.
  TempDir dir_;
  std::string home_, url_;
  int port_ = 0;
  std::unique_ptr<Child> server_;
};

TEST_F(ClientCommands, LifecycleSpinStatusMonitorDown) {
  // --nodes counts the client nodes, and the stack adds one for the server. So 2 here becomes "0/3
  // ready" in the summary and --nodes=3 in the batch script.
  Outcome spin =
      Run({"spin", "--nodes", "2", "--partition", "debug", "--memory", "4G", "--time", "00:30:00"});
  ASSERT_EQ(spin.exit_code, 0) << Describe(spin);
  EXPECT_TRUE(Contains(spin.out, "Flower stack job 42 submitted successfully")) << spin.out;
  EXPECT_TRUE(Contains(spin.out, "0/3 ready")) << spin.out;
  std::string script = ReadText(home_ + "/submitted.sh");
  for (const char* line : {"#SBATCH --nodes=3\n", "#SBATCH --partition=debug\n",
                           "#SBATCH --mem=4G\n", "#SBATCH --time=00:30:00\n"}) {
    EXPECT_TRUE(Contains(script, line)) << line << script;
  }

  Outcome status = Run({"status"});
  ASSERT_EQ(status.exit_code, 0) << Describe(status);
  EXPECT_TRUE(Contains(status.out, "42")) << status.out;
  EXPECT_TRUE(Contains(status.out, "pending")) << status.out;
  EXPECT_EQ(status.err, "");

  Outcome monitor = Run({"monitor"});
  ASSERT_EQ(monitor.exit_code, 0) << Describe(monitor);
  // The stack first, then each SLURM text under its heading.
  size_t stack = monitor.out.find("pending");
  size_t nodes = monitor.out.find("node1 idle 0/4/0/4 8000 7000 (null)");
  size_t jobs = monitor.out.find("42 debug flower-stack PENDING");
  size_t detail = monitor.out.find("JobId=42 JobName=flower-stack");
  EXPECT_NE(detail, std::string::npos) << monitor.out;
  EXPECT_LT(stack, nodes) << monitor.out;
  EXPECT_LT(nodes, jobs) << monitor.out;
  EXPECT_LT(jobs, detail) << monitor.out;

  Outcome down = Run({"down"});
  ASSERT_EQ(down.exit_code, 0) << Describe(down);
  EXPECT_TRUE(Contains(down.out, "Flower stack job 42 cancelled successfully")) << down.out;
  // Comparing the whole log shows that scancel ran once, with this ID and no other argument.
  EXPECT_EQ(ReadText(home_ + "/scancel.log"), "42\n");

  Outcome after = Run({"status"});
  // With no stack left, status fails. The account of the old job goes to stdout and the error to
  // stderr, which is why the checks below look in different streams.
  EXPECT_EQ(after.exit_code, 1) << Describe(after);
  // The stack that was is named, with how it ended.
  EXPECT_TRUE(Contains(after.out, "Job 42 ended at ")) << after.out;
  EXPECT_TRUE(Contains(after.out, ": CANCELLED (cancelled through the API)\n")) << after.out;
  EXPECT_TRUE(Contains(after.err, "No Flower stack is currently running")) << after.err;
}

// A named stack has a SuperLink of its own, at the proxy port the server
// gave it; `connect` alone still names the default stack's port.
TEST_F(ClientCommands, ConnectNamesAStacksOwnProxyPort) {
  // The text is unusual on purpose of this test: the check below searches both runs' output for
  // it, so the secret must never be printed by connect.
  testutil::WriteTestFile(home_ + "/.corvane/config/proxy_secret", "s3cret\n", 0600);
  // The venv's Python, storing the credentials for each address in Flower's store.
  testutil::WriteTestFile(home_ + "/.corvane/venv/flowerai-env/bin/python",
                          "#!/bin/sh\necho \"$4\" >> \"$HOME/stored\"\n", 0755);
  auto spun = Request("POST", "/api/stacks", R"({"name":"exp1","num_nodes":1})");
  ASSERT_TRUE(spun);
  ASSERT_EQ(spun->status, 200) << spun->body;
  Env env = ClientEnv();
  // Points Flower's configuration into the temporary directory, so connect writes the config.toml
  // that is read back below.
  env["FLWR_HOME"] = dir_ / "flwr";
  const std::string config = dir_ / "flwr/config.toml";

  Outcome named = Run({"connect", "exp1"}, env);
  ASSERT_EQ(named.exit_code, 0) << Describe(named);
  // Only exp1 was started, so this shows that connect without a name succeeds even when no default
  // stack is up.
  Outcome plain = Run({"connect"}, env);
  ASSERT_EQ(plain.exit_code, 0) << Describe(plain);
  // Kept as the reference for the refused names below, after which the file must still be the same
  // byte for byte.
  const std::string text = ReadText(config);
  // 9093 stays with the default stack although none is running, so exp1 has 9094.
  EXPECT_TRUE(Contains(text, "[superlink.corvane-exp1]\naddress = \"127.0.0.1:9094\"")) << text;
  EXPECT_TRUE(Contains(text, "[superlink.corvane]\naddress = \"127.0.0.1:9093\"")) << text;
  EXPECT_EQ(ReadText(home_ + "/stored"), "127.0.0.1:9094\n127.0.0.1:9093\n");
  EXPECT_FALSE(Contains(named.out + named.err, "s3cret"));

  // A name with no live stack, or no stack name at all, changes nothing.
  for (const char* name : {"nope", "Bad_Name"}) {
    Outcome refused = Run({"connect", name}, env);
    EXPECT_EQ(refused.exit_code, 1) << name << Describe(refused);
    EXPECT_EQ(ReadText(config), text) << name;
  }
  Outcome status = Run({"status"});
  EXPECT_EQ(status.exit_code, 0) << Describe(status);
  // One requested client node and the server node make the 2 in "0/2".
  EXPECT_TRUE(Contains(status.out, "exp1   42   pending  0/2    9094\n")) << status.out;
}

// Named stacks from the command line: spin --name, status of one and of
// all, logs and down of one, down --all; a bad name never reaches the server.
TEST_F(ClientCommands, NamedStacksFromTheCommandLine) {
  // A job ID per submission, from 42 on.
  WriteScript(dir_ / "bin/sbatch",
              "#!/bin/sh\nn=$(cat \"$HOME/next_job\" 2>/dev/null || echo 42)\n"
              "echo $((n + 1)) > \"$HOME/next_job\"\necho \"Submitted batch job $n\"\n");
  // The replaced sbatch gives this submission ID 42 and leaves 43 in next_job for the one after
  // it.
  Outcome first = Run({"spin", "--nodes", "1", "--name", "exp1"});
  ASSERT_EQ(first.exit_code, 0) << Describe(first);
  EXPECT_TRUE(Contains(first.out, "Stack:       exp1")) << first.out;
  EXPECT_TRUE(Contains(first.out, "Proxy port:  9094")) << first.out;
  // The default stack, submitted second and so job 43. The checks below expect it at port 9093 all
  // the same, as the port does not follow the order of submission.
  ASSERT_EQ(Run({"spin", "--nodes", "2"}).exit_code, 0);
  // Asking again for a name that is in use has to fail without submitting. The next_job check
  // further down would show a third submission.
  Outcome again = Run({"spin", "--nodes", "1", "--name", "exp1"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_TRUE(Contains(again.err,
                       "Flower stack exp1 is already running; take it down first "
                       "with `corvane down exp1`"))
      << again.err;

  // No name: every stack, a line each.
  Outcome all = Run({"status"});
  ASSERT_EQ(all.exit_code, 0) << Describe(all);
  // These checks match rows with their padding, so a change of column width breaks them. NODES
  // includes the server node: --nodes 2 shows as 0/3 and --nodes 1 as 0/2.
  EXPECT_TRUE(Contains(all.out, "STACK    JOB  STATUS   NODES  PROXY\n")) << all.out;
  EXPECT_TRUE(Contains(all.out, "default  43   pending  0/3    9093\n")) << all.out;
  EXPECT_TRUE(Contains(all.out, "exp1     42   pending  0/2    9094\n")) << all.out;
  Outcome one = Run({"status", "exp1"});
  ASSERT_EQ(one.exit_code, 0) << Describe(one);
  EXPECT_TRUE(Contains(one.out, "Job:         42\n")) << one.out;

  // logs NAME reads that stack's job's output.
  WriteText(home_ + "/.corvane/logs/flower-stack-42.out", "exp1's output\n");
  // The name has to be turned into a job first: exp1 is job 42, so flower-stack-42.out is read.
  // Job 43 has no output file, so a mix-up with the default stack would not give this text.
  Outcome logs = Run({"logs", "exp1"});
  ASSERT_EQ(logs.exit_code, 0) << Describe(logs);
  EXPECT_EQ(logs.out, "exp1's output\n");

  // An upper-case letter, a path that climbs out of its directory, and a slash. Each is tried with
  // four commands, so twelve runs must all be refused.
  for (const char* bad : {"Exp1", "../spin", "a/b"}) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"status", bad},
                                               {"down", bad},
                                               {"logs", bad},
                                               {"spin", "--nodes", "1", "--name", bad}}) {
      Outcome refused = Run(args);
      EXPECT_EQ(refused.exit_code, 1) << args[0] << " " << bad;
      EXPECT_TRUE(Contains(refused.err, "is no stack name")) << refused.err;
    }
  }
  // IDs 42 and 43 were handed out, which leaves 44. One more submission, from a refused name or
  // from the repeated spin, would have made it 45.
  EXPECT_EQ(ReadText(home_ + "/next_job"), "44\n") << "a refused name submits nothing";

  Outcome down = Run({"down", "exp1"});
  ASSERT_EQ(down.exit_code, 0) << Describe(down);
  EXPECT_EQ(ReadText(home_ + "/scancel.log"), "42\n");
  Outcome after = Run({"status"});
  EXPECT_TRUE(Contains(after.out, "exp1: Job 42 ended at ")) << after.out;
  // exp1 is already down, so only job 43 is left to cancel. The log must gain just that line,
  // without a second 42.
  EXPECT_EQ(Run({"down", "--all"}).exit_code, 0);
  EXPECT_EQ(ReadText(home_ + "/scancel.log"), "42\n43\n");
  Outcome both = Run({"down", "--all", "exp1"});
  EXPECT_EQ(both.exit_code, 1) << "a name and --all exclude each other";
  EXPECT_TRUE(Contains(both.err, "excludes")) << both.err;
}

TEST_F(ClientCommands, SpinLeavesOutSettingsNotGiven) {
  Outcome spin = Run({"spin", "--nodes", "1"});
  ASSERT_EQ(spin.exit_code, 0) << Describe(spin);
  // A setting the user did not give must leave no directive behind, not one with an empty or zero
  // value, so that the cluster's own defaults apply.
  std::string script = ReadText(home_ + "/submitted.sh");
  EXPECT_TRUE(Contains(script, "#SBATCH --nodes=2\n")) << script;
  // The search covers the whole script for a bare prefix, so "--mem" would also catch an option
  // such as --mem-per-cpu.
  for (const char* absent : {"--partition", "--mem", "--time"}) {
    EXPECT_FALSE(Contains(script, absent)) << absent << "\n" << script;
  }
}

TEST_F(ClientCommands, SpinPassesSlurmOptionsAndStatusShowsThem) {
  Outcome spin = Run({"spin", "--nodes", "1", "--account", "proj", "--qos", "high", "--constraint",
                      "gpu&ib", "--reservation", "maint", "--gpus-per-node", "0", "--cpus-per-task",
                      "4", "--exclusive"});
  ASSERT_EQ(spin.exit_code, 0) << Describe(spin);
  std::string script = ReadText(home_ + "/submitted.sh");
  // One unbroken text, so it fixes the order of the directives and leaves no room for others
  // between them. It also shows that an explicit 0 for --gpus-per-node counts as given, and that
  // the & in the constraint arrives unquoted.
  EXPECT_TRUE(Contains(script,
                       "#SBATCH --ntasks-per-node=1\n#SBATCH --account=proj\n#SBATCH --qos=high\n"
                       "#SBATCH --constraint=gpu&ib\n#SBATCH --reservation=maint\n"
                       "#SBATCH --gpus-per-node=0\n#SBATCH --cpus-per-task=4\n"
                       "#SBATCH --exclusive\n#SBATCH --signal=B:USR1@60\n#SBATCH --output="))
      << script;

  // The summary's "Options:" row, its padding dropped.
  auto optionsRow = [](const std::string& out) -> std::string {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      // Calling rfind with position 0 can match only at the start of the line, which makes it a
      // prefix test.
      if (line.rfind("Options:", 0) != 0) continue;
      // sizeof counts the terminating null, so sizeof("Options:") - 1 is 8, the position just
      // after the colon. The search skips the padding from there: "Options:   --exclusive" gives
      // "--exclusive".
      return line.substr(line.find_first_not_of(' ', sizeof("Options:") - 1));
    }
    // No such row reads as "", which is what the --shared-nodes case below expects.
    return "";
  };
  const std::string options =
      "--account=proj --qos=high --constraint=gpu&ib --reservation=maint --gpus-per-node=0 "
      "--cpus-per-task=4 --exclusive";
  EXPECT_EQ(optionsRow(spin.out), options) << spin.out;
  Outcome status = Run({"status"});
  ASSERT_EQ(status.exit_code, 0) << Describe(status);
  EXPECT_EQ(optionsRow(status.out), options) << status.out;

  // The stack has to go first, because a spin is refused while a stack of the same name is
  // running.
  ASSERT_EQ(Run({"down"}).exit_code, 0);
  // No other user's job shares the nodes unless asked for, and then status says what that costs.
  ASSERT_EQ(Run({"spin", "--nodes", "1"}).exit_code, 0);
  status = Run({"status"});
  EXPECT_EQ(optionsRow(status.out), "--exclusive=user") << status.out;
  EXPECT_FALSE(Contains(status.out, "Warning:")) << status.out;
  ASSERT_EQ(Run({"down"}).exit_code, 0);
  spin = Run({"spin", "--nodes", "1", "--shared-nodes"});
  ASSERT_EQ(spin.exit_code, 0) << Describe(spin);
  // submitted.sh now holds the latest script. The search would match --exclusive=user as well, so
  // both forms are ruled out.
  EXPECT_FALSE(Contains(ReadText(home_ + "/submitted.sh"), "--exclusive")) << spin.out;
  status = Run({"status"});
  EXPECT_EQ(optionsRow(status.out), "") << status.out;
  EXPECT_TRUE(Contains(status.out, "read run tokens in process lists")) << status.out;
  EXPECT_TRUE(Contains(spin.out, "warning: the nodes may be shared")) << spin.out;
}

TEST_F(ClientCommands, BadOptionCountsNeverReachTheServer) {
  // The two options have different lower bounds. A GPU count of 0 is accepted, as the test above
  // shows, so its first bad value is -1, while a CPU count must be at least 1 and 0 is refused.
  struct Case {
    const char* flag;
    const char* value;
  } cases[] = {
      {"--gpus-per-node", "-1"}, {"--gpus-per-node", "two"}, {"--gpus-per-node", "1.5"},
      {"--cpus-per-task", "0"},  {"--cpus-per-task", "-2"},  {"--cpus-per-task", "2.5"},
  };
  for (const auto& c : cases) {
    Outcome r = Run({"spin", "--nodes", "1", c.flag, c.value});
    EXPECT_EQ(r.exit_code, 1) << c.flag << " " << c.value << "\n" << Describe(r);
    // The message has to name the option at fault, so the user knows which of several numbers to
    // correct.
    EXPECT_TRUE(Contains(r.err, c.flag)) << c.flag << " " << c.value << "\n" << r.err;
  }
  EXPECT_EQ(ReadText(home_ + "/submitted.sh"), "");
}

TEST_F(ClientCommands, BadNodeCountsNeverReachTheServer) {
  // The last value is 2 to the power of 31, one more than a signed 32-bit integer can hold, so it
  // must be refused and not wrap round to a negative count.
  for (const char* nodes : {"0", "-1", "two", "2.5", "2147483648"}) {
    Outcome r = Run({"spin", "--nodes", nodes});
    EXPECT_EQ(r.exit_code, 1) << nodes << "\n" << Describe(r);
    EXPECT_TRUE(Contains(r.err, "--nodes")) << nodes << "\n" << r.err;
  }
  EXPECT_EQ(ReadText(home_ + "/submitted.sh"), "");
}

TEST_F(ClientCommands, JsonPrintsTheServersReplyAsItCame) {
  Outcome spin = Run({"spin", "--nodes", "1", "--json"});
  ASSERT_EQ(spin.exit_code, 0) << Describe(spin);
  auto current = Request("GET", "/api/spin");
  ASSERT_TRUE(current);
  // The spin reply is gone once sent; its stack must be the one the server now reports.
  ASSERT_EQ(spin.out.back(), '\n');
  // The first line break is also the last character, so the reply is printed as a single line.
  EXPECT_EQ(spin.out.find('\n'), spin.out.size() - 1) << spin.out;
  Json spun = Json::parse(spin.out);
  EXPECT_EQ(spun["message"], "Flower stack job 42 submitted successfully");
  EXPECT_EQ(spun["state"], Json::parse(current->body)["state"]);

  Outcome status = Run({"status", "--json"});
  EXPECT_EQ(status.exit_code, 0) << Describe(status);
  // Compared as text and not as parsed JSON: the client must not reorder, reformat or drop
  // anything. This works because nothing changes the stack between the two requests.
  EXPECT_EQ(status.out, current->body);

  Outcome monitor = Run({"monitor", "--json"});
  EXPECT_EQ(monitor.exit_code, 0) << Describe(monitor);
  auto monitoring = Request("GET", "/api/monitoring");
  ASSERT_TRUE(monitoring);
  Json printed = Json::parse(monitor.out), direct = Json::parse(monitoring->body);
  // The two replies come from separate requests, so their timestamps may differ. Everything else
  // has to match.
  printed.erase("timestamp");
  direct.erase("timestamp");
  EXPECT_EQ(printed, direct);

  Outcome down = Run({"down", "--json"});
  EXPECT_EQ(down.exit_code, 0) << Describe(down);
  EXPECT_EQ(down.out,
            "{\"success\":true,\"job_id\":\"42\",\"message\":\"Flower stack job 42 cancelled "
            "successfully\"}\n");

  // An error reply is printed too, and still fails.
  for (const char* command : {"status", "down"}) {
    Outcome gone = Run({command, "--json"});
    EXPECT_EQ(gone.exit_code, 1) << command << "\n" << Describe(gone);
    // After a cancel the status names the stack that was; nothing else changes.
    EXPECT_EQ(gone.out.rfind(
                  "{\"success\":false,\"message\":\"No Flower stack is currently running\"", 0),
              0u)
        << command << gone.out;
    // Compares two truth values: last_stack has to be present in the reply to status and absent
    // from the reply to down.
    EXPECT_EQ(gone.out.find("\"last_stack\":{\"job_id\":\"42\",\"state\":\"CANCELLED\"") !=
                  std::string::npos,
              std::string(command) == "status")
        << command << gone.out;
  }
}

// Every client command, with the arguments it needs.
const std::vector<std::vector<std::string>> kEveryCommand = {
    {"spin", "--nodes", "1"}, {"status"}, {"status", "--watch"}, {"down"}, {"monitor"}, {"logs"},
    {"logs", "--follow"}};

TEST(ClientCommandsOffline, UnreachableServerNamesTheAddressAndSuggestsStart) {
  TempDir dir;
  int port = FreePort();  // nothing listens there
  // The third way below gives the address without a scheme, yet the error must contain this whole
  // URL, so it also checks that https is assumed.
  std::string url = "https://127.0.0.1:" + std::to_string(port);
  struct Way {
    const char* name;
    std::vector<std::string> flags;
    Env env;
  };
  // The first way also sets CORVANE_SERVER, to port 1. Finding `url` in the error therefore shows
  // that --server wins over the variable.
  const Way ways[] = {
      {"--server", {"--server", url}, {{"CORVANE_SERVER", "https://127.0.0.1:1"}}},
      {"CORVANE_SERVER", {}, {{"CORVANE_SERVER", url}}},
      {"CORVANE_SERVER without scheme",
       {},
       {{"CORVANE_SERVER", "127.0.0.1:" + std::to_string(port)}}},
  };
  for (const Way& way : ways) {
    // Copied, not taken by reference, because the flags of each way are appended. Three ways with
    // seven commands make 21 runs.
    for (std::vector<std::string> args : kEveryCommand) {
      args.insert(args.end(), way.flags.begin(), way.flags.end());
      Env env = way.env;
      // HOME is an empty directory, so no settings left in a real home can supply another address.
      env["HOME"] = dir.path();
      env["CORVANE_API_TOKEN"] = kToken;
      Outcome r = Child(args, env, dir.path()).Wait();
      std::string what = way.name + std::string(": ") + args[0];
      EXPECT_EQ(r.exit_code, 1) << what << "\n" << Describe(r);
      // Holds for --watch and --follow too: they must give up with an error at once and not wait
      // for a server to appear.
      EXPECT_EQ(r.out, "") << what;
      EXPECT_TRUE(Contains(r.err, url)) << what << "\n" << r.err;
      EXPECT_TRUE(Contains(r.err, "corvane start")) << what << "\n" << r.err;
    }
  }
}

TEST_F(ClientCommands, TheLocalSocketServesWhenNoAddressIsGiven) {
  const std::string sock = home_ + "/.corvane/run/api.sock";
  // The server started by SetUp has to have made the socket under its HOME. Checking that first
  // keeps a missing socket from looking like a client failure below.
  ASSERT_TRUE(fs::is_socket(sock));
  struct Way {
    const char* name;
    std::vector<std::string> flags;
    Env env;
  };
  const Way ways[] = {
      {"neither --server nor CORVANE_SERVER", {}, {}},
      {"--server unix:", {"--server", "unix:" + sock}, {}},
      {"CORVANE_SERVER unix:", {}, {{"CORVANE_SERVER", "unix:" + sock}}},
  };
  for (const Way& way : ways) {
    // ClientEnv is not used here because it sets CORVANE_SERVER, which would hide the case where
    // no address is given.
    Env env = way.env;
    env["HOME"] = home_;
    env["CORVANE_API_TOKEN"] = kToken;
    std::vector<std::string> args = {"status", "--json"};
    args.insert(args.end(), way.flags.begin(), way.flags.end());
    // No stack yet: the server's own 404 proves the request arrived.
    Outcome r = Run(args, env);
    // An unreachable server gives exit code 1 as well, so only the server's own message on stdout
    // tells the two apart.
    EXPECT_EQ(r.exit_code, 1) << way.name << "\n" << Describe(r);
    EXPECT_TRUE(Contains(r.out, "No Flower stack is currently running")) << way.name << "\n"
                                                                         << Describe(r);
  }
}

TEST_F(ClientCommands, RefusedTokenPointsAtTheTokenFile) {
  // There has to be a live stack for the last check to mean anything: a `down` that got through
  // would have something to cancel.
  ASSERT_EQ(Request("POST", "/api/spin", R"({"num_nodes":1})")->status, 200);
  std::string tokenFile = home_ + "/.corvane/config/api_token";
  struct Case {
    const char* name;
    std::string envToken;             // "" leaves the file to decide
    std::optional<std::string> file;  // api_token content
    const char* says;
  };
  const Case cases[] = {
      {"wrong CORVANE_API_TOKEN", "wrong-token", std::nullopt, "did not match"},
      {"wrong token file", "", "wrong-token\n", "did not match"},
      {"no token at all", "", std::nullopt, "none was found"},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // Each case starts without the file, so a token written for an earlier case cannot decide this
    // one. Removing a file that is not there is no error.
    fs::remove(tokenFile, ec);
    if (c.file) WriteText(tokenFile, *c.file);
    for (const auto& args : kEveryCommand) {
      Env env = ClientEnv();
      env["CORVANE_API_TOKEN"] = c.envToken;
      Outcome r = Run(args, env);
      std::string what = std::string(c.name) + ": " + args[0];
      EXPECT_EQ(r.exit_code, 1) << what << "\n" << Describe(r);
      // The path is expected in all three cases, even when the wrong token came from the variable
      // and no file exists.
      EXPECT_TRUE(Contains(r.err, tokenFile)) << what << "\n" << r.err;
      EXPECT_TRUE(Contains(r.err, c.says)) << what << "\n" << r.err;
    }
  }
  // None of the refused requests took the stack down.
  EXPECT_EQ(Request("GET", "/api/spin")->status, 200);
}

TEST_F(ClientCommands, WatchFollowsRegistrationsUntilRunning) {
  ASSERT_EQ(Run({"spin", "--nodes", "1"}).exit_code, 0);
  auto watch = Start({"status", "--watch"});
  // Reads the file again on each call, so Eventually sees the watch's output grow.
  auto out = [&] { return watch->Out(); };
  // The watch has to report this state before any node registers. Otherwise it could start late
  // and never print 0/2.
  ASSERT_TRUE(Eventually(out, "0/2 nodes ready")) << out();
  // The nodes register as agents do: from their own addresses, with the
  // job's credential, once the stack's CA exists.
  testutil::InstallStandInJobNodes(dir_ / "bin", {"127.0.0.1", "127.0.0.2"});
  testutil::InstallStandInProxy(home_);
  testutil::WriteStandInStackCA(home_, "42");
  auto registration = [&](const std::string& role, const std::string& ip, const std::string& body) {
    testutil::HttpClient cli("127.0.0.1", port_);
    cli.set_source(ip);
    return cli.Post("/api/flower/" + role,
                    testutil::WithJobCredential(home_, {{"Authorization", "Bearer " + kToken}}),
                    body, "application/json");
  };
  auto server = registration("server", "127.0.0.1",
                             R"({"ip":"127.0.0.1","server_app_io_api_port":9091,)"
                             R"("fleet_api_port":9092,"control_api_port":9093})");
  ASSERT_TRUE(server && server->status == 200) << (server ? server->body : "no reply");
  // Waiting here keeps the two registrations apart. Sent back to back, the watch could go from 0/2
  // straight to 2/2 and never print this line.
  ASSERT_TRUE(Eventually(out, "1/2 nodes ready")) << out();
  auto client = registration("client", "127.0.0.2", R"({"ip":"127.0.0.2"})");
  ASSERT_TRUE(client && client->status == 200);

  // Nothing stops the watch from outside: it has to end by itself, with success, once the second
  // node is in.
  Outcome r = watch->Wait();
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_TRUE(Contains(r.out, "Flower stack job 42 is running")) << r.out;
  EXPECT_TRUE(Contains(r.out, "2/2 ready")) << r.out;
  EXPECT_TRUE(Contains(r.out, "server-127.0.0.1")) << r.out;
  EXPECT_TRUE(Contains(r.out, "client-127.0.0.2")) << r.out;

  // A node's Flower process ends: the stack is degraded, which no wait mends,
  // so the watch stops at once, saying which node and why.
  testutil::HttpClient cli("127.0.0.1", port_);
  // The report is about the client node, so it comes from the address that node registered with.
  cli.set_source("127.0.0.2");
  // The parts of this report come back in the "Cause:" row below: the hostname as the node's name,
  // exit_code as the status, and last_lines as the reason.
  auto beat = cli.Post("/api/flower/heartbeat",
                       testutil::WithJobCredential(home_, {{"Authorization", "Bearer " + kToken}}),
                       R"({"role":"client","ip":"127.0.0.2","hostname":"host2","state":"exited",)"
                       R"("exit_code":1,"last_lines":["ValueError: no data"]})",
                       "application/json");
  ASSERT_TRUE(beat && beat->status == 200) << (beat ? beat->body : "no reply");
  // A new watch, since the first one ended when the stack was running. It meets a stack that is
  // already degraded.
  r = Run({"status", "--watch"});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_TRUE(Contains(r.out, "Status:         degraded\n")) << r.out;
  EXPECT_TRUE(
      Contains(r.out, "Cause:          node host2 exited with status 1: ValueError: no data\n"))
      << r.out;
  EXPECT_TRUE(Contains(r.err, "Flower stack job 42 is degraded")) << r.err;
}

// On a terminal the watch redraws one line in place; piped (as above) it
// writes a line per change.
TEST_F(ClientCommands, WatchDrawsOneLiveLineOnATerminal) {
  CORVANE_REQUIRE(::access("/usr/bin/script", X_OK) == 0, "util-linux script");
  ASSERT_EQ(Run({"spin", "--nodes", "1"}).exit_code, 0);
  const std::string out = dir_ / "tty.out";
  // Child is not used here because it sends stdout to a file, and the watch would then not be on a
  // terminal. Of the flags to script, -c names the command and -f flushes after each write, which
  // lets the test read the file while the watch is still drawing.
  process::Options options;
  for (const auto& [k, v] : ClientEnv()) options.extra_env.push_back(k + "=" + v);
  // script gives the watch a pseudo-terminal and copies what it draws.
  auto pid = process::Spawn(
      "/usr/bin/script", {"-qfec", std::string(CORVANE_BINARY) + " status --watch", out}, options);
  ASSERT_TRUE(pid.ok()) << pid.message();
  ASSERT_TRUE(Eventually([&] { return ReadText(out); }, "0/2 nodes ready")) << ReadText(out);
  // This is what ends the watch. The stack would otherwise stay pending, and the waitpid below,
  // which has no deadline, would not return.
  ASSERT_EQ(Request("DELETE", "/api/spin")->status, 200);
  int status = 0;
  ASSERT_EQ(::waitpid(pid.value(), &status, 0), pid.value());
  const std::string drawn = ReadText(out);
  EXPECT_TRUE(Contains(drawn, "\r\x1b[K\u23f3 Job 42: pending, 0/2 nodes ready, ")) << drawn;
  // The line is ended before the verdict, which stands on a line of its own.
  EXPECT_TRUE(Contains(drawn, "\r\n")) << drawn;
  EXPECT_FALSE(Contains(drawn, "\u2139 Job 42: pending")) << drawn;
  EXPECT_TRUE(Contains(drawn, "Flower stack job 42 is gone: Job 42 ended at ")) << drawn;
}

TEST_F(ClientCommands, WatchFailsWhenTheStackGoes) {
  ASSERT_EQ(Run({"spin", "--nodes", "1"}).exit_code, 0);
  auto watch = Start({"status", "--watch"});
  // The watch must have seen the stack before it is deleted. Started too late it would find no
  // stack at all, which is a different case from one that goes away.
  ASSERT_TRUE(Eventually([&] { return watch->Out(); }, "0/2 nodes ready")) << watch->Out();
  ASSERT_EQ(Request("DELETE", "/api/spin")->status, 200);
  Outcome r = watch->Wait();
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  // And how it ended.
  EXPECT_TRUE(Contains(r.err, "Flower stack job 42 is gone: Job 42 ended at ")) << r.err;
  EXPECT_TRUE(Contains(r.err, ": CANCELLED (cancelled through the API)")) << r.err;
}

TEST_F(ClientCommands, LogsPrintTheJobsFiles) {
  // Run before any spin, as it needs a server without a stack.
  EXPECT_TRUE(Contains(Run({"logs"}).err, "No Flower stack is currently running"));
  ASSERT_EQ(Run({"spin", "--nodes", "1"}).exit_code, 0);
  // The bytes E2 9C 93 are a check mark in UTF-8, and the text has no final line break. The output
  // is compared whole, so logs must neither alter the bytes nor add a line break.
  const std::string out = "epoch 1\nepoch 2 \xE2\x9C\x93\nno final line break";
  const std::string err = "warning: something\n";
  WriteText(LogPath("out"), out);

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string stdout_text;
    std::string stderr_has;
  };
  // A node's log lies in a directory named after the job, next to the job's own .out and .err
  // files.
  const std::string nodeLog = home_ + "/.corvane/logs/flower-stack-42/node2.log";
  WriteText(nodeLog, "INFO : SuperNode started\n");
  const Case cases[] = {
      {{"logs"}, 0, out, ""},
      {{"logs", "--json"}, 0, out, ""},
      {{"logs", "--err"}, 1, "", LogPath("err")},  // not written yet
      {{"logs", "--node", "node2"}, 0, "INFO : SuperNode started\n", ""},
      {{"logs", "--node", "node3"}, 1, "", "Node node3 of job 42 has not written"},
      // A host name becomes a file name: nothing but a plain one is read.
      {{"logs", "--node", "../flower-stack-42.out"}, 1, "", "is no plain host name"},
      {{"logs", "--node", ".."}, 1, "", "is no plain host name"},
      {{"logs", "--node", "node2", "--err"}, 1, "", "--node and --err do not go together"},
  };
  for (const Case& c : cases) {
    Outcome r = Run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back() << "\n" << Describe(r);
    EXPECT_EQ(r.out, c.stdout_text) << c.args.back();
    EXPECT_TRUE(Contains(r.err, c.stderr_has)) << c.args.back() << "\n" << r.err;
  }
  // Written only now, because the --err row in the table above needs the file to be missing.
  WriteText(LogPath("err"), err);
  Outcome r = Run({"logs", "--err"});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.out, err);
}

TEST_F(ClientCommands, LogsFollowPrintsAppendedDataUntilTheStackGoes) {
  ASSERT_EQ(Run({"spin", "--nodes", "1"}).exit_code, 0);
  // Started before the log exists, so the test covers the wait, the first read and the appended
  // data in one run.
  auto follow = Start({"logs", "--follow"});
  auto out = [&] { return follow->Out(); };
  // The job has not written its file yet: follow waits for it.
  ASSERT_TRUE(Eventually(out, "Waiting for job 42")) << out();
  WriteText(LogPath("out"), "first line\n");
  // Each write waits until the one before it has been printed, so the second text has to be picked
  // up as an addition to a file already being followed.
  ASSERT_TRUE(Eventually(out, "first line\n")) << out();
  // There is no line break at the end, so follow has to print a partial line without waiting for
  // the rest of it.
  WriteText(LogPath("out"), "second line", /*append=*/true);
  ASSERT_TRUE(Eventually(out, "second line")) << out();
  ASSERT_EQ(Request("DELETE", "/api/spin")->status, 200);

  Outcome r = follow->Wait();
  // The end of the stack is the normal end of following, so this succeeds where `status --watch`
  // fails with 1.
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  // The note after a partial last line starts a line of its own.
  EXPECT_TRUE(Contains(r.out, "first line\nsecond line\n\xE2\x84\xB9 Flower stack job 42 is gone"))
      << r.out;
}

// Listed by name, so a reader finds a command without knowing the code.
TEST(ClientCommandsHelp, RootListsCommandsAlphabetically) {
  TempDir dir;
  Outcome root = Child({"--help"}, {}, dir.path()).Wait();
  ASSERT_EQ(root.exit_code, 0) << Describe(root);
  size_t list = root.out.find("Subcommands:\n");
  ASSERT_NE(list, std::string::npos) << root.out;
  std::vector<std::string> names;
  std::istringstream lines(root.out.substr(list));
  std::string line;
  // Consumes the "Subcommands:" heading itself, so the loop starts at the first command.
  std::getline(lines, line);
  // The list ends at the first line that is not indented by two spaces, or at the end of the text.
  while (std::getline(lines, line) && line.rfind("  ", 0) == 0) {
    // The name runs from column 2 to the next space. In "  down  ..." that space is at 6, so 6 - 2
    // takes the four letters of "down".
    names.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  // Compares the complete list, so a command that is added, removed or moved needs the same change
  // here.
  EXPECT_EQ(names, (std::vector<std::string>{"connect", "down", "flowerclient", "flowerserver",
                                             "help", "init", "logs", "monitor", "scale", "spin",
                                             "start", "status", "version"}))
      << root.out;
}

TEST(ClientCommandsHelp, EachCommandTakesServerAndJson) {
  TempDir dir;
  Outcome root = Child({"--help"}, {}, dir.path()).Wait();
  for (const char* command : {"spin", "status", "down", "monitor", "logs", "scale"}) {
    // The line break, the two spaces and the space after the name tie the match to an entry of the
    // list, so the word inside a description does not count.
    EXPECT_TRUE(Contains(root.out, std::string("\n  ") + command + " ")) << command << root.out;
    Outcome help = Child({command, "--help"}, {}, dir.path()).Wait();
    EXPECT_EQ(help.exit_code, 0) << command;
    EXPECT_TRUE(Contains(help.out, "--server")) << command << help.out;
    EXPECT_TRUE(Contains(help.out, "--json")) << command << help.out;
  }
}

// Whatever the server says is shown, never obeyed: control characters in its
// texts (a screen clear, a bell, a title change, a CR that hides a line, C1)
// reach the terminal escaped; the layout of SLURM's tables stays.
TEST(ClientOutput, ServerTextCannotDriveTheTerminal) {
  // The literal is split before "31m" because a hex escape takes in every hex digit that follows,
  // and \x9b would swallow the 3 and the 1. The bytes C2 9B are U+009B in UTF-8, a one-character
  // form of ESC [.
  const std::string nasty =
      "\x1b[2J\a\x1b]0;owned\a\rhidden\xc2\x9b"
      "31m";
  const std::string shown = "\\x1b[2J\\x07\\x1b]0;owned\\x07\\rhidden\\u009b31m";
  // nlohmann::json reads a braced list of pairs that start with a string as an object.
  // client_nodes is therefore an object keyed by node ID, which puts the control characters into a
  // key as well as into values.
  nlohmann::json state = {
      {"job_id", "4"},
      {"status", "running" + nasty},
      {"num_nodes", 1},
      {"completed_nodes", 2},
      {"expected_nodes", 2},
      {"server_node", {{"node_id", "server-" + nasty}, {"ip", "10.0.0.1"}, {"status", "ready"}}},
      {"client_nodes", {{"client-" + nasty, {{"ip", nasty}, {"status", "ready"}}}}}};
  // A server inside the test process, so that its replies can hold texts chosen here. The handlers
  // refer to `nasty` and `state` by reference, so both have to outlive the serving thread.
  http::Server server;
  // Answers both commands that use this path: `down` sends a DELETE and gets an error with a
  // hostile message, and `status` gets the hostile state.
  server.Handle("/api/spin", [&](const http::Request& req, http::Response& res) {
    if (req.method == "DELETE") {
      return http::WriteJSON(res, 500, {{"success", false}, {"message", "boom" + nasty}});
    }
    http::WriteJSON(res, 200, {{"success", true}, {"job_id", "4"}, {"state", state}});
  });
  server.Handle("/api/monitoring", [&](const http::Request&, http::Response& res) {
    http::WriteJSON(res, 200,
                    {{"flower_stack", nullptr},
                     {"slurm_info",
                      {{"nodes", "NODELIST STATE\n" + nasty + "\tidle\n"},
                       {"jobs", "JOBID\n"},
                       {"current_job_detail", ""}}}});
  });
  auto port = server.Bind("127.0.0.1:0");
  ASSERT_TRUE(port.ok()) << port.message();
  // Serve blocks until Stop is called, so it needs a thread of its own. The port is known before
  // the thread starts, as Bind has already returned it.
  std::thread serving([&] { (void)server.Serve(); });
  testutil::TempDir home;
  testutil::RunOptions options;
  options.env = {{"HOME", home.path()},
                 {"CORVANE_API_TOKEN", kToken},
                 {"CORVANE_SERVER", "http://127.0.0.1:" + std::to_string(port.value())},
                 {"CORVANE_ALLOW_HTTP", "1"}};
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> out;  // what must be printed, escaped
    std::string err;
  } cases[] = {
      {{"down"}, 1, {}, "Server error: boom" + shown},
      {{"status"}, 0, {"running" + shown, "server-" + shown, "client-" + shown}, ""},
      {{"monitor"}, 0, {"NODELIST STATE\n" + shown + "\tidle\n"}, ""},
  };
  // From the start of the thread on, the checks are EXPECTs. A failing ASSERT would return before
  // join, and destroying a thread that is still joinable ends the whole process.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = testutil::RunCorvane(c.args, options);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    for (const auto& want : c.out) EXPECT_TRUE(Contains(r.out, want)) << r.out;
    EXPECT_TRUE(Contains(r.err, c.err)) << r.err;
    for (const std::string& text : {r.out, r.err}) {
      // Read as unsigned, so bytes from 0x80 up count as large values and pass, which lets UTF-8
      // symbols through. Of the control characters only line break and tab are allowed, and 0x7f
      // is DEL.
      for (unsigned char ch : text) {
        EXPECT_TRUE(ch == '\n' || ch == '\t' || (ch >= 0x20 && ch != 0x7f)) << int(ch);
      }
      // Both bytes of a C1 character are above 0x7f and pass the test of single bytes, so the pair
      // is searched for on its own.
      EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << "a C1 control got through";
    }
  }
  // Has to come before join, which waits for Serve to return. After the join no handler can touch
  // the locals that are about to be destroyed.
  server.Stop();
  serving.join();
}

}  // namespace
}  // namespace corvane
