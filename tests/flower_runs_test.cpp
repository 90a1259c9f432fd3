// Flower's view of the stacks: the runs record on the wire, the helper's
// answers, and the refresher that keeps each stack's last list, driven with
// stand-in helpers for its failures (a hang, an exit, nonsense, a refusal
// for one stack of two). The real helper
// against a real SuperLink runs in tests/integration/test_flower_runs.py.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/wire.h"
#include "flower/runs_helper.h"
#include "server/control_server.h"
#include "server/flower_runs.h"
#include "testutil.h"
#include "util/line_child.h"

namespace corvane {
namespace {

using namespace std::chrono;
using testutil::TempDir;

// 2025-11-15T11:31:40Z plus `extra`.
Timestamp At(nanoseconds extra) {
  return Timestamp::FromTimePoint(system_clock::time_point(seconds(1763206300)) + extra);
}

api::FlowerRun FailedRun() {
  api::FlowerRun r;
  r.RunID = "18446744073709551615";  // past what a double holds exactly
  r.FabID = "e2e/e2e-linreg";
  r.FabVersion = "1.0.0";
  r.Status = "finished:failed";
  r.Details = "ServerApp failed with exception: No module named 'nope'";
  r.ElapsedSeconds = 3;
  r.PendingAt = At(0s);
  r.StartingAt = At(1s);
  r.RunningAt = At(1500ms);
  r.FinishedAt = At(4500ms);
  return r;
}

const std::string kFailedRunWire =
    R"({"run_id":"18446744073709551615","fab_id":"e2e/e2e-linreg","fab_version":"1.0.0",)"
    R"("status":"finished:failed","details":"ServerApp failed with exception: )"
    R"(No module named 'nope'","elapsed_seconds":3,"pending_at":"2025-11-15T11:31:40Z",)"
    R"("starting_at":"2025-11-15T11:31:41Z","running_at":"2025-11-15T11:31:41.5Z",)"
    R"("finished_at":"2025-11-15T11:31:44.5Z"})";

TEST(FlowerRunsWire, RunsEncodeExactlyAndSurviveTheRoundTrip) {
  testutil::ScopedEnv tz("TZ", "UTC");
  EXPECT_EQ(json::Encode(FailedRun().ToJSON()), kFailedRunWire + "\n");
  auto back = api::FlowerRun::FromJSON(FailedRun().ToJSON());
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(json::Encode(back->ToJSON()), kFailedRunWire + "\n");

  // A pending run has no details and none of the later instants.
  api::FlowerRun pending;
  pending.RunID = "7";
  pending.FabID = "a/b";
  pending.FabVersion = "2";
  pending.Status = "pending";
  pending.PendingAt = At(0s);
  EXPECT_EQ(json::Encode(pending.ToJSON()),
            R"({"run_id":"7","fab_id":"a/b","fab_version":"2","status":"pending",)"
            R"("elapsed_seconds":0,"pending_at":"2025-11-15T11:31:40Z"})"
            "\n");

  // In the stack and in the last stack: the list, when it was read, why
  // the last look failed.
  api::FlowerStackState state;
  state.JobID = "42";
  state.Status = "running";
  state.Runs = {{FailedRun()}, At(5s), "cannot reach the login proxy: refused"};
  const json::Value encoded = state.ToJSON();
  EXPECT_EQ(encoded["flower_runs"].dump(), "[" + kFailedRunWire + "]");
  EXPECT_EQ(encoded["flower_runs_updated"], "2025-11-15T11:31:45Z");
  EXPECT_EQ(encoded["flower_runs_error"], "cannot reach the login proxy: refused");
  auto decoded = api::FlowerStackState::FromJSON(encoded);
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  EXPECT_EQ(json::Encode(decoded->ToJSON()), json::Encode(encoded));

  api::LastStack last{"41", "CANCELLED", "", "", At(9s)};
  last.Runs = {{FailedRun()}, At(5s), ""};
  auto lastBack = api::LastStack::FromJSON(last.ToJSON());
  ASSERT_TRUE(lastBack.ok()) << lastBack.message();
  ASSERT_EQ(lastBack->Runs.Runs.size(), 1u);
  EXPECT_EQ(lastBack->Runs.Runs[0].Status, "finished:failed");
  EXPECT_FALSE(last.ToJSON().contains("flower_runs_error"));

  // A list read and empty is "[]"; none read yet leaves every key out, so
  // replies without Flower's view are as they always were.
  api::FlowerStackState empty;
  empty.Runs.Updated = At(0s);
  EXPECT_EQ(empty.ToJSON()["flower_runs"].dump(), "[]");
  EXPECT_FALSE(api::FlowerStackState{}.ToJSON().contains("flower_runs"));
  EXPECT_FALSE(api::FlowerStackState{}.ToJSON().contains("flower_runs_updated"));
}

TEST(FlowerRunsWire, OldStateFilesLoadAndUnknownKeysAreIgnored) {
  // A state file of the version before the runs, and one of a later version
  // of a run with keys this one does not know.
  auto old = api::StackFile::FromJSON(json::Value::parse(
      R"({"version":1,"stack":null,"last_stack":{"job_id":"3","state":"COMPLETED",)"
      R"("end_time":"2025-11-15T11:31:40Z"}})"));
  ASSERT_TRUE(old.ok()) << old.message();
  ASSERT_EQ(old->Stacks.size(), 1u);
  EXPECT_TRUE(old->Stacks[0].Last->Runs.Runs.empty());
  auto later = api::LastStack::FromJSON(json::Value::parse(
      R"({"job_id":"3","state":"COMPLETED","flower_runs":[{"run_id":"1","status":"running",)"
      R"("federation":"default","network_traffic":{"inbound-bytes":5}}],"flower_runs_next":1})"));
  ASSERT_TRUE(later.ok()) << later.message();
  ASSERT_EQ(later->Runs.Runs.size(), 1u);
  EXPECT_EQ(later->Runs.Runs[0].RunID, "1");

  for (const char* bad :
       {R"({"flower_runs":{}})", R"({"flower_runs":[{"elapsed_seconds":"3"}]})",
        R"({"flower_runs":[{"pending_at":"yesterday"}]})", R"({"flower_runs_error":1})"}) {
    EXPECT_FALSE(api::FlowerStackState::FromJSON(json::Value::parse(bad)).ok()) << bad;
  }
}

TEST(FlowerRunsAnswer, DecodesListsAndRefusalsAndRefusesTheRest) {
  std::string refusal;
  auto runs = server::DecodeRunsAnswer(
      R"({"now":"2025-11-15T11:31:40Z","runs":[)" + kFailedRunWire + "]}", &refusal);
  ASSERT_TRUE(runs.ok()) << runs.message();
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ(runs->at(0).Details, FailedRun().Details);
  EXPECT_EQ(refusal, "");

  auto refused = server::DecodeRunsAnswer(R"({"error":"the login proxy refused"})", &refusal);
  ASSERT_TRUE(refused.ok());
  EXPECT_TRUE(refused->empty());
  EXPECT_EQ(refusal, "the login proxy refused");

  for (const char* bad : {"", "not json", "[]", R"({"ready":true})", R"({"runs":{}})",
                          R"({"error":""})", R"({"error":3})", R"({"runs":[{"run_id":"1"}]})",
                          R"({"runs":[{"status":"running"}]})", R"({"runs":[3]})"}) {
    EXPECT_FALSE(server::DecodeRunsAnswer(bad, &refusal).ok()) << bad;
  }
}

TEST(FlowerRunsTarget, OnlyAReadyServerNodeOfALiveStackIsAskedAtItsOwnPort) {
  auto target = [](const api::FlowerStackState& s) {
    return server::TargetOf(s, "127.0.0.1", 9094);
  };
  api::FlowerStackState s;
  s.JobID = "7";
  auto node = std::make_shared<api::FlowerServerNode>();
  node->Status = "ready";
  for (const char* status : {"pending", "starting", "running", "degraded"}) {
    s.Status = status;
    s.ServerNode = nullptr;
    EXPECT_FALSE(target(s).ask) << status << " without a server node";
    s.ServerNode = node;
    bool live = s.Status == "running" || s.Status == "degraded";
    EXPECT_EQ(target(s).ask, live) << status;
    EXPECT_EQ(target(s).jobID, "7");
    EXPECT_EQ(target(s).address, "127.0.0.1:9094");
  }
  for (const char* nodeStatus : {"lost", "exited"}) {
    node->Status = nodeStatus;
    EXPECT_FALSE(target(s).ask) << nodeStatus;
  }
}

TEST(FlowerRunsHelperScript, IsPythonThatTheServerWritesOut) {
  std::string_view script = flower::RunsHelperScript();
  EXPECT_EQ(script.substr(0, 3), "\"\"\"");
  // Flower's own client and rows, not a copy of them.
  EXPECT_NE(script.find("ControlHttpClient.from_server_address"), std::string_view::npos);
  EXPECT_NE(script.find("format_runs"), std::string_view::npos);
  EXPECT_NE(script.find("insecure=False"), std::string_view::npos);
  CORVANE_REQUIRE(::access("/usr/bin/python3", X_OK) == 0, "no /usr/bin/python3");
  TempDir dir;
  testutil::WriteTestFile(dir / "helper.py", script);
  process::Completed done;
  Status st = process::Run("/usr/bin/python3", {"-m", "py_compile", dir / "helper.py"}, {}, &done);
  EXPECT_TRUE(st.ok()) << done.output;
}

// A line child: one request, one answer, each within its limit.
TEST(LineChild, AnswersLinesAndReportsHangsExitsAndItsLastWords) {
  TempDir dir;
  testutil::WriteShellScript(dir / "echo", R"(
echo "starting" >&2
while read -r word; do
  case $word in
    hang) exec sleep 30 ;;
    quit) echo "bye, with status 3" >&2; exit 3 ;;
    long) head -c 100 /dev/zero | tr '\0' x; echo ;;
    *) echo "got $word" ;;
  esac
done
)");
  auto child = process::LineChild::Start(dir / "echo", {}, {}, 64);
  ASSERT_TRUE(child.ok()) << child.message();
  auto& c = *child.value();
  std::string line;
  ASSERT_TRUE(c.Send("one", 1s).ok());
  ASSERT_EQ(c.ReadLine(&line, 5s), process::LineChild::Read::kLine);
  EXPECT_EQ(line, "got one");
  EXPECT_EQ(c.LastErrorLine(), "starting");
  ASSERT_TRUE(c.Send("long", 1s).ok());
  EXPECT_EQ(c.ReadLine(&line, 5s), process::LineChild::Read::kTooLong);

  auto quitter = process::LineChild::Start(dir / "echo", {});
  ASSERT_TRUE(quitter.ok());
  ASSERT_TRUE(quitter.value()->Send("quit", 1s).ok());
  EXPECT_EQ(quitter.value()->ReadLine(&line, 5s), process::LineChild::Read::kClosed);
  EXPECT_EQ(quitter.value()->End(1s), "exit status 3");
  EXPECT_EQ(quitter.value()->LastErrorLine(), "bye, with status 3");
  // Writing to a child that is gone fails; it raises no SIGPIPE here.
  EXPECT_FALSE(quitter.value()->Send("again", 1s).ok());

  auto hanger = process::LineChild::Start(dir / "echo", {});
  ASSERT_TRUE(hanger.ok());
  ASSERT_TRUE(hanger.value()->Send("hang", 1s).ok());
  auto t0 = steady_clock::now();
  EXPECT_EQ(hanger.value()->ReadLine(&line, 300ms), process::LineChild::Read::kTimedOut);
  EXPECT_LT(steady_clock::now() - t0, 3s);
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel = true;
  });
  EXPECT_EQ(hanger.value()->ReadLine(&line, 30s, [&] { return cancel.load(); }),
            process::LineChild::Read::kCancelled);
  canceller.join();
  const pid_t pid = hanger.value()->pid();
  EXPECT_EQ(hanger.value()->End(100ms), "signal: killed");
  EXPECT_NE(::kill(pid, 0), 0) << "the hung child is reaped";
}

// A stand-in helper: says it is ready, then answers each "list ADDRESS" as
// the file `mode-ADDRESS` (or else `mode`) in its directory says at that
// moment ("ok", "hang", "die", "bad", "refuse"), "ok" with `answer-ADDRESS`
// (or else `answer`); keeps its first line (the connection), notes each
// request in `asked`, and counts starts.
class StandInHelper {
 public:
  StandInHelper() {
    testutil::WriteTestFile(dir_ / "mode", "ok");
    testutil::WriteTestFile(dir_ / "answer",
                            R"({"now":"2025-11-15T11:31:45Z","runs":[)" + kFailedRunWire + "]}\n");
    testutil::WriteTestFile(dir_ / "secret", "s3cret-0123\n", 0600);
    testutil::WriteShellScript(dir_ / "helper", fmt::format(R"(
d={}
read -r hello
printf '%s\n' "$hello" > "$d/hello"
echo start >> "$d/starts"
echo '{{"ready": true, "flwr": "1.42.0"}}'
while read -r word address; do
  echo "$word $address" >> "$d/asked"
  [ "$word" = drop ] && continue
  mode=$d/mode; [ -e "$d/mode-$address" ] && mode=$d/mode-$address
  answer=$d/answer; [ -e "$d/answer-$address" ] && answer=$d/answer-$address
  case $(cat "$mode") in
    ok) cat "$answer" ;;
    hang) exec sleep 30 ;;
    die) echo "Traceback: ModuleNotFoundError: No module named 'flwr'" >&2; exit 3 ;;
    bad) echo "<html>not an answer</html>" ;;
    refuse) echo '{{"error": "cannot reach the login proxy: refused"}}' ;;
  esac
done
)",
                                                            dir_.path()));
  }

  server::FlowerRunsConfig Config() const {
    server::FlowerRunsConfig c;
    c.enabled = true;
    c.program = dir_ / "helper";
    c.proxyHost = "127.0.0.1";
    c.secretFile = dir_ / "secret";
    c.caFile = "/h/.corvane/config/tls/ca.crt";
    c.interval = 50ms;
    c.callTimeout = 500ms;
    c.startTimeout = 5s;
    c.maxBackoff = 200ms;
    return c;
  }
  void SetMode(const std::string& mode, const std::string& address = "") {
    testutil::WriteTestFile(dir_ / (address.empty() ? "mode" : "mode-" + address), mode);
  }
  // `address` answers with one run of ID `runID`.
  void SetRun(const std::string& address, const std::string& runID) {
    testutil::WriteTestFile(dir_ / ("answer-" + address),
                            R"({"now":"2025-11-15T11:31:45Z","runs":[{"run_id":")" + runID +
                                R"(","status":"running"}]})"
                                "\n");
  }
  // How often the helper heard `request`.
  size_t Asked(const std::string& request) const {
    size_t n = 0;
    for (const std::string& line : testutil::SplitLines(Read("asked"))) n += line == request;
    return n;
  }
  int Starts() const { return static_cast<int>(testutil::SplitLines(Read("starts")).size()); }
  std::string Read(const std::string& name) const { return testutil::ReadTestFile(dir_ / name); }
  std::string Path(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
};

class FlowerRunsWatchTest : public ::testing::Test {
 protected:
  std::unique_ptr<server::FlowerRunsWatch> NewWatch(server::FlowerRunsConfig c) {
    return std::make_unique<server::FlowerRunsWatch>(logger_, std::move(c), [this] {
      std::lock_guard lock(mu_);
      return targets_;
    });
  }
  // One stack, the default one's port; "" for none.
  void Target(std::string job, bool ask) {
    std::lock_guard lock(mu_);
    targets_.clear();
    if (!job.empty()) targets_.push_back({std::move(job), "127.0.0.1:9093", ask});
  }
  void Targets(std::vector<server::RunsTarget> targets) {
    std::lock_guard lock(mu_);
    targets_ = std::move(targets);
  }
  // Ticks until `done` or `limit`; the pauses after a failure are short here.
  template <typename Pred>
  bool TickUntil(server::FlowerRunsWatch& w, Pred done, milliseconds limit = 10s) {
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
      w.Tick();
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  Logger logger_ = NewLogger(false);
  std::mutex mu_;
  std::vector<server::RunsTarget> targets_;
  StandInHelper helper_;
};

TEST_F(FlowerRunsWatchTest, ReadsTheRunsThroughOneHelperWithTheSecretOnItsInput) {
  auto w = NewWatch(helper_.Config());
  Target("7", true);
  w->Tick();
  api::FlowerRuns runs = w->Get("7");
  ASSERT_EQ(runs.Runs.size(), 1u) << runs.Error;
  EXPECT_EQ(runs.Runs[0].RunID, "18446744073709551615");
  EXPECT_FALSE(runs.Updated.IsZero());
  EXPECT_EQ(runs.Error, "");
  EXPECT_TRUE(w->Get("8").Runs.empty()) << "another job's runs are not these";

  // The connection goes over the pipe, as flwr's address with user info.
  auto hello = nlohmann::json::parse(helper_.Read("hello"));
  EXPECT_EQ(hello["user"], "corvane");
  EXPECT_EQ(hello["secret"], "s3cret-0123");
  EXPECT_EQ(hello["root_certificates"], "/h/.corvane/config/tls/ca.crt");
  EXPECT_DOUBLE_EQ(hello["timeout"].get<double>(), 0.5);  // inside the caller's 500 ms
  EXPECT_EQ(hello["limit"], 20);
  // ... and nowhere a neighbour could read it.
  const pid_t pid = w->HelperPID();
  ASSERT_GT(pid, 0);
  std::string cmdline = testutil::ReadTestFile(fmt::format("/proc/{}/cmdline", pid));
  std::string environ = testutil::ReadTestFile(fmt::format("/proc/{}/environ", pid));
  EXPECT_EQ(cmdline.find("s3cret"), std::string::npos);
  EXPECT_EQ(environ.find("s3cret"), std::string::npos);

  // Later looks ask the same helper.
  for (int i = 0; i < 3; ++i) w->Tick();
  EXPECT_EQ(helper_.Starts(), 1);
  EXPECT_EQ(helper_.Asked("list 127.0.0.1:9093"), 4u);
  EXPECT_EQ(w->HelperPID(), pid);

  // The stack ends: its runs are handed over once, and its helper goes.
  api::FlowerRuns taken = w->Take("7");
  EXPECT_EQ(taken.Runs.size(), 1u);
  EXPECT_TRUE(w->Take("7").Runs.empty());
  Target("", false);
  w->Tick();
  EXPECT_EQ(w->HelperPID(), 0);
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(FlowerRunsWatchTest, AsksNothingUntilTheServerNodeIsReadyAndForgetsAStackThatIsGone) {
  auto w = NewWatch(helper_.Config());
  Target("7", false);
  w->Tick();
  EXPECT_EQ(w->HelperPID(), 0);
  EXPECT_EQ(helper_.Starts(), 0);
  Target("7", true);
  w->Tick();
  const pid_t first = w->HelperPID();
  ASSERT_GT(first, 0);
  // Degraded with its server node lost: the helper waits, the list stays.
  Target("7", false);
  w->Tick();
  EXPECT_EQ(w->HelperPID(), first);
  EXPECT_EQ(w->Get("7").Runs.size(), 1u);
  // The next stack gets a list of its own from the same helper; the gone
  // one's is forgotten.
  Target("8", true);
  w->Tick();
  EXPECT_EQ(w->HelperPID(), first);
  EXPECT_TRUE(w->Get("7").Runs.empty());
  EXPECT_EQ(w->Get("8").Runs.size(), 1u);
  EXPECT_EQ(helper_.Starts(), 1);
}

TEST_F(FlowerRunsWatchTest, OneHelperReadsEveryStackFromItsOwnAddress) {
  helper_.SetRun("127.0.0.1:9094", "94");
  helper_.SetRun("127.0.0.1:9095", "95");
  auto w = NewWatch(helper_.Config());
  Targets({{"7", "127.0.0.1:9094", true},
           {"8", "127.0.0.1:9095", true},
           {"9", "127.0.0.1:9096", false}});
  w->Tick();
  w->Tick();
  ASSERT_EQ(w->Get("7").Runs.size(), 1u) << w->Get("7").Error;
  ASSERT_EQ(w->Get("8").Runs.size(), 1u) << w->Get("8").Error;
  EXPECT_EQ(w->Get("7").Runs[0].RunID, "94");
  EXPECT_EQ(w->Get("8").Runs[0].RunID, "95");
  EXPECT_TRUE(w->Get("9").Updated.IsZero()) << "a stack without a ready server is not asked";
  EXPECT_EQ(helper_.Starts(), 1);
  EXPECT_EQ(helper_.Asked("list 127.0.0.1:9094"), 2u);
  EXPECT_EQ(helper_.Asked("list 127.0.0.1:9095"), 2u);
  EXPECT_EQ(helper_.Asked("list 127.0.0.1:9096"), 0u);

  // A stack ends: the helper drops its client, and only its runs go.
  api::FlowerRuns taken = w->Take("7");
  ASSERT_EQ(taken.Runs.size(), 1u);
  EXPECT_EQ(taken.Runs[0].RunID, "94");
  Targets({{"8", "127.0.0.1:9095", true}, {"9", "127.0.0.1:9096", false}});
  w->Tick();
  EXPECT_EQ(helper_.Asked("drop 127.0.0.1:9094"), 1u);
  EXPECT_EQ(helper_.Asked("drop 127.0.0.1:9096"), 0u) << "never asked, so never held";
  EXPECT_TRUE(w->Get("7").Runs.empty());
  EXPECT_EQ(w->Get("8").Runs.size(), 1u);
  EXPECT_EQ(helper_.Asked("list 127.0.0.1:9095"), 3u);

  // The last one ends: so does the helper.
  const pid_t pid = w->HelperPID();
  Targets({});
  w->Tick();
  EXPECT_EQ(w->HelperPID(), 0);
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_TRUE(w->Get("8").Runs.empty());
}

TEST_F(FlowerRunsWatchTest, ARefusedStackKeepsItsListAndWaitsWhileTheOthersAreRead) {
  server::FlowerRunsConfig c = helper_.Config();
  c.interval = 300ms;
  c.maxRefusalBackoff = 10s;
  auto w = NewWatch(c);
  helper_.SetRun("127.0.0.1:9095", "95");
  Targets({{"7", "127.0.0.1:9094", true}, {"8", "127.0.0.1:9095", true}});
  w->Tick();
  const pid_t pid = w->HelperPID();
  helper_.SetMode("refuse", "127.0.0.1:9094");
  helper_.SetRun("127.0.0.1:9095", "96");
  w->Tick();
  EXPECT_EQ(w->Get("7").Error, "cannot reach the login proxy: refused");
  EXPECT_EQ(w->Get("7").Runs.size(), 1u) << "the last list stays";
  EXPECT_EQ(w->Get("8").Error, "");
  ASSERT_EQ(w->Get("8").Runs.size(), 1u);
  EXPECT_EQ(w->Get("8").Runs[0].RunID, "96") << "the other stack is read on";
  EXPECT_EQ(w->HelperPID(), pid) << "a refusal is no fault of the helper's";
  // Within its pause, the refused stack is not asked; the other is.
  w->Tick();
  EXPECT_EQ(helper_.Asked("list 127.0.0.1:9094"), 2u);
  EXPECT_EQ(helper_.Asked("list 127.0.0.1:9095"), 3u);
  helper_.SetMode("ok", "127.0.0.1:9094");
  ASSERT_TRUE(TickUntil(*w, [&] { return w->Get("7").Error.empty(); }));
  EXPECT_EQ(helper_.Starts(), 1);
}

TEST_F(FlowerRunsWatchTest, AStackThatHangsTheHelperDoesNotStopTheOthers) {
  auto w = NewWatch(helper_.Config());
  helper_.SetRun("127.0.0.1:9095", "95");
  Targets({{"7", "127.0.0.1:9094", true}, {"8", "127.0.0.1:9095", true}});
  w->Tick();
  ASSERT_EQ(w->Get("8").Runs.size(), 1u);
  const pid_t hung = w->HelperPID();
  helper_.SetMode("hang", "127.0.0.1:9094");
  w->Tick();
  EXPECT_EQ(w->Get("7").Error, "no answer from the runs helper within 500 ms");
  EXPECT_EQ(w->Get("7").Runs.size(), 1u);
  EXPECT_EQ(w->Get("8").Error, "") << "the other stack was not what failed";
  EXPECT_NE(::kill(hung, 0), 0) << "the hung helper is gone";
  // The next helper asks the other stack first, while the first still hangs.
  helper_.SetRun("127.0.0.1:9095", "96");
  ASSERT_TRUE(TickUntil(*w, [&] {
    auto runs = w->Get("8").Runs;
    return !runs.empty() && runs[0].RunID == "96";
  }));
  EXPECT_EQ(helper_.Starts(), 2);
  helper_.SetMode("ok", "127.0.0.1:9094");
  ASSERT_TRUE(TickUntil(*w, [&] { return w->Get("7").Error.empty(); }));
}

TEST_F(FlowerRunsWatchTest, AHungHelperIsKilledAtTheLimitAndTheLastListKept) {
  auto w = NewWatch(helper_.Config());
  Target("7", true);
  w->Tick();
  ASSERT_EQ(w->Get("7").Runs.size(), 1u);
  const pid_t hung = w->HelperPID();
  helper_.SetMode("hang");
  auto t0 = steady_clock::now();
  w->Tick();
  EXPECT_LT(steady_clock::now() - t0, 3s) << "the look is bounded by its limit";
  api::FlowerRuns runs = w->Get("7");
  EXPECT_EQ(runs.Error, "no answer from the runs helper within 500 ms");
  EXPECT_EQ(runs.Runs.size(), 1u) << "the last list stays";
  EXPECT_EQ(w->HelperPID(), 0);
  EXPECT_NE(::kill(hung, 0), 0) << "the hung helper is gone";
  // The next one starts afresh once the pause is over, and the error goes.
  helper_.SetMode("ok");
  ASSERT_TRUE(TickUntil(*w, [&] { return w->Get("7").Error.empty(); }));
  EXPECT_EQ(helper_.Starts(), 2);
}

TEST_F(FlowerRunsWatchTest, AHelperThatEndsIsStartedAgainAndItsLastWordsRecorded) {
  auto w = NewWatch(helper_.Config());
  Target("7", true);
  w->Tick();
  helper_.SetMode("die");
  w->Tick();
  api::FlowerRuns runs = w->Get("7");
  EXPECT_EQ(runs.Error,
            "the runs helper ended (exit status 3): Traceback: ModuleNotFoundError: No module "
            "named 'flwr'");
  EXPECT_EQ(runs.Runs.size(), 1u);
  // Started again after a pause, which grows while it keeps failing.
  ASSERT_TRUE(TickUntil(*w, [&] { return helper_.Starts() >= 3; }));
  helper_.SetMode("ok");
  ASSERT_TRUE(TickUntil(*w, [&] { return w->Get("7").Error.empty(); }));
  EXPECT_EQ(w->Get("7").Runs.size(), 1u);
}

TEST_F(FlowerRunsWatchTest, NonsenseEndsTheHelperButARefusalKeepsIt) {
  auto w = NewWatch(helper_.Config());
  Target("7", true);
  w->Tick();
  const pid_t first = w->HelperPID();
  helper_.SetMode("refuse");
  w->Tick();
  EXPECT_EQ(w->Get("7").Error, "cannot reach the login proxy: refused");
  EXPECT_EQ(w->Get("7").Runs.size(), 1u);
  EXPECT_EQ(w->HelperPID(), first) << "Flower's no is no fault of the helper's";
  helper_.SetMode("bad");
  // Once the refused stack's pause is over.
  ASSERT_TRUE(TickUntil(*w, [&] { return w->HelperPID() == 0; }));
  EXPECT_EQ(w->Get("7").Error.rfind("a bad answer from the runs helper: not JSON", 0), 0u)
      << w->Get("7").Error;
  EXPECT_EQ(w->HelperPID(), 0);
  EXPECT_NE(::kill(first, 0), 0);
}

TEST_F(FlowerRunsWatchTest, AHelperThatCannotStartIsTriedAgainOnlyAfterAPause) {
  server::FlowerRunsConfig c = helper_.Config();
  c.program = helper_.Path("python");  // not there yet
  c.interval = 300ms;
  c.maxBackoff = 10s;
  auto w = NewWatch(c);
  Target("7", true);
  w->Tick();
  EXPECT_EQ(w->Get("7").Error.rfind("cannot start the runs helper: fork/exec ", 0), 0u)
      << w->Get("7").Error;
  // Now there is one, but the pause after a failure comes first: a start
  // costs Python seconds of CPU, so a failing one is not tried every look.
  testutil::WriteShellScript(helper_.Path("python"),
                             "exec " + helper_.Path("helper") + " \"$@\"\n");
  w->Tick();
  EXPECT_EQ(helper_.Starts(), 0);
  ASSERT_TRUE(TickUntil(*w, [&] { return w->Get("7").Error.empty(); }));
  EXPECT_EQ(helper_.Starts(), 1);

  // Without the proxy secret there is nothing to ask with.
  server::FlowerRunsConfig noSecret = helper_.Config();
  noSecret.secretFile = helper_.Path("no-secret");
  auto w2 = NewWatch(noSecret);
  w2->Tick();
  EXPECT_EQ(w2->Get("7").Error.rfind("cannot read the proxy secret: ", 0), 0u)
      << w2->Get("7").Error;
  EXPECT_EQ(w2->HelperPID(), 0);
}

TEST_F(FlowerRunsWatchTest, TheThreadLooksByItselfAndStopsWithTheWatch) {
  auto w = NewWatch(helper_.Config());
  Target("7", true);
  w->Start();
  auto end = steady_clock::now() + 10s;
  while (w->Get("7").Runs.empty() && steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(w->Get("7").Runs.size(), 1u);
  const pid_t pid = w->HelperPID();
  const size_t asked = testutil::SplitLines(helper_.Read("asked")).size();
  helper_.SetMode("hang");
  // Once the next question is out, it hangs; ending the watch does not wait it out.
  end = steady_clock::now() + 10s;
  while (testutil::SplitLines(helper_.Read("asked")).size() == asked && steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  auto t0 = steady_clock::now();
  w.reset();
  EXPECT_LT(steady_clock::now() - t0, 3s);
  EXPECT_NE(::kill(pid, 0), 0);
}

// The control server puts each stack's runs, read at its own login proxy
// port, in its stack replies and keeps them in the last stack once the job
// is gone.
TEST_F(FlowerRunsWatchTest, TheStackRepliesCarryTheRunsAndTheLastStackKeepsThem) {
  TempDir home;
  testutil::ScopedEnv homeEnv("HOME", home.path());
  auto stack = [](const char* name, const char* job, const char* port) {
    return fmt::format(
        R"({{"name":"{}","stack":{{"job_id":"{}","status":"running","num_nodes":1,{})"
        R"("server_node":{{"node_id":"server-n1","ip":"10.0.0.5","control_api_port":9093,)"
        R"("status":"ready"}}}},"last_stack":null}})",
        name, job, port);
  };
  testutil::WriteTestFile(home / ".corvane/data/stack.json",
                          R"({"version":2,"stacks":[)" + stack("default", "7", "") + "," +
                              stack("big", "8", R"("proxy_port":9094,)") + "]}",
                          0600);
  helper_.SetRun("127.0.0.1:9094", "94");
  class Runner : public slurm::CommandRunner {
   public:
    slurm::CommandResult Run(const std::string& tool,
                             const std::vector<std::string>& args) const override {
      if (tool == "scancel") return {tool, "", std::nullopt};
      const std::string job = args.empty() ? "7" : args.back();
      return {tool, "JobId=" + job + " JobState=RUNNING Reason=None ExitCode=0:0\n", std::nullopt};
    }
  };
  server::ControlServerConfig config;
  config.plainRoutes = true;
  config.flowerRuns = helper_.Config();
  server::ControlServer s(logger_, config, std::make_shared<Runner>());
  s.Restore();
  ASSERT_NE(s.flower_runs(), nullptr);
  s.flower_runs()->Tick();

  auto call = [&](const char* method) {
    http::Request req;
    req.method = method;
    req.path = "/api/spin";
    http::Response res;
    s.HandleSpin(req, res);
    return std::make_pair(res.status, nlohmann::json::parse(res.body));
  };
  auto [status, body] = call("GET");
  ASSERT_EQ(status, 200) << body;
  ASSERT_EQ(body["state"]["flower_runs"].size(), 1u) << body;
  EXPECT_EQ(body["state"]["flower_runs"][0]["status"], "finished:failed");
  EXPECT_TRUE(body["state"].contains("flower_runs_updated"));
  {
    http::Request req;
    req.method = "GET";
    req.path = "/api/stacks/big";
    http::Response res;
    s.HandleStack(req, res);
    ASSERT_EQ(res.status, 200) << res.body;
    auto big = nlohmann::json::parse(res.body);
    ASSERT_EQ(big["state"]["flower_runs"].size(), 1u) << big;
    EXPECT_EQ(big["state"]["flower_runs"][0]["run_id"], "94");
  }
  EXPECT_EQ(helper_.Asked("list 127.0.0.1:9093"), 1u);
  EXPECT_EQ(helper_.Asked("list 127.0.0.1:9094"), 1u);
  // The state file keeps the stack as it was, without Flower's view.
  EXPECT_EQ(testutil::ReadTestFile(home / ".corvane/data/stack.json").find("flower_runs"),
            std::string::npos);

  ASSERT_EQ(call("DELETE").first, 200);
  auto [gone, after] = call("GET");
  EXPECT_EQ(gone, 404);
  ASSERT_EQ(after["last_stack"]["flower_runs"].size(), 1u) << after;
  EXPECT_EQ(after["last_stack"]["flower_runs"][0]["run_id"], "18446744073709551615");
  // ... and so does the state file, for a restart.
  EXPECT_NE(testutil::ReadTestFile(home / ".corvane/data/stack.json").find("finished:failed"),
            std::string::npos);
  s.flower_runs()->Tick();
  EXPECT_GT(s.flower_runs()->HelperPID(), 0) << "the other stack is still read";
  EXPECT_EQ(helper_.Asked("list 127.0.0.1:9094"), 2u);
}

}  // namespace
}  // namespace corvane
