// The text the client commands print for the server's records: whole texts,
// so a row lost, a column out of line or a field read from the wrong place
// shows.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "client/render.h"
#include "testutil.h"

namespace corvane::client {
namespace {

using namespace std::chrono;

// 2025-11-15T11:31:40Z plus `extra`.
Timestamp At(nanoseconds extra) {
  // Cases give only an offset from the base second, so At(3s) must print as 2025-11-15T11:31:43Z.
  return Timestamp::FromTimePoint(system_clock::time_point(seconds(1763206300)) + extra);
}

// Each call builds new node objects, so a test can change its stack without touching another's.
// The counts are set apart from the nodes: the summary must say "3/3 ready (1 server + 2 clients)"
// from the number fields although the map holds a single client, and the table then has two rows,
// not three.
api::FlowerStackState RunningStack() {
  api::FlowerStackState s;
  s.JobID = "42";
  s.Status = "running";
  s.NumNodes = 2;
  s.ExpectedNodes = 3;
  s.CompletedNodes = 3;
  // The 120ms must vanish: the summary prints whole seconds, 11:31:40Z for this and 11:31:42Z for
  // the completion time.
  s.StartTime = At(120ms);
  s.CompletionTime = At(2s);
  s.SlurmState = "RUNNING";
  s.SlurmReason = "None";
  s.SlurmNodes = "n[1-3]";
  // The request goes through the JSON parser, so its partition and timeout reach the summary as
  // parsed values. The --exclusive=user in the expected options is not set here; the summary
  // prints it even for a stack without a request.
  auto request = api::SpinRequest::FromJSON(
      json::Value::parse(R"({"num_nodes":2,"partition":"gpu","pending_timeout":"10m"})"));
  // ASSERT_TRUE cannot be used here, since it returns no value and this function has to return a
  // stack.
  EXPECT_TRUE(request.ok()) << request.message();
  s.Request = request.value();
  auto server = std::make_shared<api::FlowerServerNode>();
  server->NodeID = "server-n1";
  server->IP = "10.0.0.1";
  server->Status = "ready";
  s.ServerNode = server;
  auto client = std::make_shared<api::FlowerClientNode>();
  client->IP = "10.0.0.2";
  client->Status = "ready";
  s.ClientNodes["client-n2"] = client;
  return s;
}

// Values start two columns after the longest label. "Pending timeout:" has 16 characters, so they
// start after 18 here, while a stack whose longest label is "Options:" has them after 10. Adding
// or removing a label can therefore shift every line. The dash under HOST stands for a node with
// an empty hostname.
const std::string kRunningSummary =
    "Job:              42\n"
    "Status:           running\n"
    "Nodes:            3/3 ready (1 server + 2 clients)\n"
    "SLURM:            RUNNING\n"
    "Allocated:        n[1-3]\n"
    "Submitted:        2025-11-15T11:31:40Z\n"
    "Running since:    2025-11-15T11:31:42Z\n"
    "Options:          --partition=gpu --exclusive=user\n"
    "Pending timeout:  10m\n"
    "\n"
    "ROLE    NODE       HOST  IP        STATE\n"
    "server  server-n1  -     10.0.0.1  ready\n"
    "client  client-n2  -     10.0.0.2  ready\n";

// The running stack after its client's SuperNode was killed, and with its
// server node gone quiet instead.
api::FlowerStackState DegradedStack(bool exited) {
  // The nodes are held by shared pointer, so each is copied into a new object, changed there and
  // put back into the stack at the end. The client must keep its key "client-n2": another key
  // would add a second row instead of replacing the first. With hostnames set, the cause names
  // "n1" or "n2" rather than the node ID.
  api::FlowerStackState s = RunningStack();
  s.Status = "degraded";
  s.CompletedNodes = 2;
  auto server = std::make_shared<api::FlowerServerNode>(*s.ServerNode);
  server->Hostname = "n1";
  auto client = std::make_shared<api::FlowerClientNode>(*s.ClientNodes.at("client-n2"));
  client->Hostname = "n2";
  // Either way one node of three is not ready, which the count of 2 above reflects. Exactly one
  // node is changed in status, so the expected cause has a single candidate.
  if (exited) {
    client->Status = "exited";
    // An exit status also brings an EXIT column into the node table; the server's row leaves it
    // empty, with no trailing spaces. Of the three last lines the cause takes the second, because
    // the third is blank: the colour codes around INFO are dropped, while the tab and the lone
    // escape at the end are spelled out as \t and \x1b.
    client->ExitCode = 137;
    // Flower's colours go; any other control character is escaped.
    client->LastLines = {"INFO: connected", "\x1b[92mINFO\x1b[0m: gone\tnow\x1b", "  "};
  } else {
    server->Status = "lost";
    // This is the time the cause quotes: no heartbeat since 11:31:45Z.
    server->LastSeen = At(5s);
  }
  s.ServerNode = server;
  s.ClientNodes["client-n2"] = client;
  return s;
}

TEST(ClientRender, WholeTexts) {
  // The expected times are in UTC, so TZ has to be set before any text below is rendered.
  testutil::ScopedEnv tz("TZ", "UTC");
  api::FlowerStackState pending;
  pending.JobID = "43";
  pending.Status = "pending";
  pending.NumNodes = 1;
  pending.ExpectedNodes = 2;
  pending.SlurmState = "PENDING";
  pending.SlurmReason = "Priority";
  api::FlowerStackState waited = pending;
  // A reason of "None" counts as no reason. The progress line then leaves out the whole SLURM
  // part, state included, and the summary prints the state without parentheses.
  waited.SlurmReason = "None";

  // SLURM signalled the job's end, and the stack went back to the queue.
  api::FlowerStackState stopping = pending;
  stopping.Status = "stopping";
  stopping.SlurmState = "RUNNING";
  stopping.SlurmReason = "None";
  stopping.Request = api::SpinRequest{};
  // The count of 2 is not printed, only --requeue. The 5m below becomes seconds in the signal
  // option: 5 * 60 gives B:USR1@300.
  stopping.Request->Requeue = 2;
  stopping.Request->StopBefore = "5m";
  api::FlowerStackState requeued = pending;
  requeued.Status = "requeued";
  requeued.SlurmReason = "BeginTime";
  requeued.Requeues = 1;
  // A named stack says its name and the proxy port that reaches it.
  api::FlowerStackState named = pending;
  named.Name = "exp-1";
  named.ProxyPort = 9094;

  // A stack with SuperNodes added in jobs of their own counts them apart.
  api::FlowerStackState grown = named;
  // One server, one client and the two added nodes make 4. Job 51 has the reason "None" and prints
  // its state alone; job 52 prints "PENDING (Resources)".
  grown.ExpectedNodes = 4;
  grown.Added = {{"51", "RUNNING", "None", "n4", {}}, {"52", "PENDING", "Resources", "", {}}};

  // With no stack and empty SLURM texts, each section keeps its heading and says so, and the
  // headings drop the user and the job number. In the full reply the sinfo text has no final
  // newline and the squeue text has one; both must end in exactly one.
  api::MonitoringReply bare{At(0s), std::nullopt, api::SlurmInfo{}};
  api::MonitoringReply full{
      At(0s), RunningStack(),
      api::SlurmInfo{"JobId=42 JobState=RUNNING", "JOBID\n42\n", "NODELIST\nn1", "ann"}};

  // The texts are rendered while the array is built, and compared in the loop below. The silence
  // case compares only the first 171 characters, which are its first four lines with their
  // newlines: 21 + 27 + 51 + 72. Changing the wording or label width of those lines means
  // recounting that number.
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"running stack", StackSummary(RunningStack()), kRunningSummary},
      {"degraded by an exit", StackSummary(DegradedStack(true)),
       "Job:              42\n"
       "Status:           degraded\n"
       "Nodes:            2/3 ready (1 server + 2 clients)\n"
       "Cause:            node n2 exited with status 137: INFO: gone\\tnow\\x1b\n"
       "SLURM:            RUNNING\n"
       "Allocated:        n[1-3]\n"
       "Submitted:        2025-11-15T11:31:40Z\n"
       "Running since:    2025-11-15T11:31:42Z\n"
       "Options:          --partition=gpu --exclusive=user\n"
       "Pending timeout:  10m\n"
       "\n"
       "ROLE    NODE       HOST  IP        STATE   EXIT\n"
       "server  server-n1  n1    10.0.0.1  ready\n"
       "client  client-n2  n2    10.0.0.2  exited  137\n"},
      {"degraded by silence", StackSummary(DegradedStack(false)).substr(0, 171),
       "Job:              42\n"
       "Status:           degraded\n"
       "Nodes:            2/3 ready (1 server + 2 clients)\n"
       "Cause:            node n1 lost: no heartbeat since 2025-11-15T11:31:45Z\n"},
      // No node has registered, and the times are still the zero time.
      {"fresh stack", StackSummary(pending),
       "Job:      43\n"
       "Status:   pending\n"
       "Nodes:    0/2 ready (1 server + 1 client)\n"
       "SLURM:    PENDING (Priority)\n"
       "Options:  --exclusive=user\n"},
      {"stopping on SLURM's signal", StackSummary(stopping),
       "Job:      43\n"
       "Status:   stopping\n"
       "Nodes:    0/2 ready (1 server + 1 client)\n"
       "Cause:    SLURM signalled the job's end; the agents stopped Flower\n"
       "SLURM:    RUNNING\n"
       "Options:  --signal=B:USR1@300 --requeue --exclusive=user\n"},
      {"named stack", StackSummary(named),
       "Stack:       exp-1\n"
       "Job:         43\n"
       "Status:      pending\n"
       "Nodes:       0/2 ready (1 server + 1 client)\n"
       "Proxy port:  9094\n"
       "SLURM:       PENDING (Priority)\n"
       "Options:     --exclusive=user\n"},
      {"grown stack", StackSummary(grown),
       "Stack:       exp-1\n"
       "Job:         43\n"
       "Status:      pending\n"
       "Nodes:       0/4 ready (1 server + 1 client + 2 added)\n"
       "Proxy port:  9094\n"
       "Added:       2 SuperNodes: job 51 RUNNING, job 52 PENDING (Resources)\n"
       "SLURM:       PENDING (Priority)\n"
       "Options:     --exclusive=user\n"},
      {"requeued", StackSummary(requeued),
       "Job:       43\n"
       "Status:    requeued\n"
       "Nodes:     0/2 ready (1 server + 1 client)\n"
       "Requeued:  1 time\n"
       "SLURM:     PENDING (BeginTime)\n"
       "Options:   --exclusive=user\n"},
      {"progress with SLURM's reason", StackProgress(pending),
       "Job 43: pending (SLURM: PENDING Priority), 0/2 nodes ready"},
      {"progress without a reason", StackProgress(waited), "Job 43: pending, 0/2 nodes ready"},
      {"last stack", LastStackLine(api::LastStack{"41", "TIMEOUT", "TimeLimit", "0:15", At(3s)}),
       "Job 41 ended at 2025-11-15T11:31:43Z: TIMEOUT (TimeLimit, exit code 0:15)"},
      {"last stack, no details", LastStackLine(api::LastStack{"41", "CANCELLED", "", "", At(3s)}),
       "Job 41 ended at 2025-11-15T11:31:43Z: CANCELLED"},
      {"monitoring without stack or SLURM", MonitoringText(bare),
       "=== Flower stack ===\n"
       "No Flower stack is running\n"
       "\n=== Nodes (sinfo) ===\n(not available)\n"
       "\n=== Jobs (squeue) ===\n(not available)\n"
       "\n=== Current job ===\n(not available)\n"},
      {"monitoring", MonitoringText(full),
       "=== Flower stack ===\n" + kRunningSummary +
           "\n=== Nodes (sinfo) ===\nNODELIST\nn1\n"
           "\n=== Jobs of ann (squeue) ===\nJOBID\n42\n"
           "\n=== Current job 42 (scontrol) ===\nJobId=42 JobState=RUNNING\n"},
  };
  // EXPECT_EQ lets the remaining cases run after a mismatch, and the name tells which one failed.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// TimeLeft reads the clock itself, a little after the lambda does. The extra half second absorbs
// that delay: 42.5s less a few microseconds still truncates to 42s, where exactly 42s would
// already show 41s. From a day upwards the seconds are dropped, so 50 hours read 2d02h00m.
TEST(ClientRender, TimeLeft) {
  const auto in = [](milliseconds d) {
    return TimeLeft(Timestamp::FromTimePoint(system_clock::now() + d));
  };
  EXPECT_EQ(TimeLeft(Timestamp{}), "") << "unknown end";
  EXPECT_EQ(in(-5s), "0s") << "past its end";
  EXPECT_EQ(in(42500ms), "42s");
  EXPECT_EQ(in(3725500ms), "1h02m05s");
  EXPECT_EQ(in(hours(50) + 500ms), "2d02h00m");
}

}  // namespace
}  // namespace corvane::client

namespace corvane::client {
namespace {

// The app is the same for all runs and must show as @e2e/e2e-linreg==1.0.0, so the tests differ
// only in ID, status, time and details.
api::FlowerRun MakeRun(std::string id, std::string status, int64_t elapsed,
                       std::string details = "") {
  api::FlowerRun r;
  r.RunID = std::move(id);
  r.FabID = "e2e/e2e-linreg";
  r.FabVersion = "1.0.0";
  r.Status = std::move(status);
  r.ElapsedSeconds = elapsed;
  r.Details = std::move(details);
  return r;
}

// Flower's view: the runs table under the nodes, and a failed newest run
// as the stack's cause, with the app's error line.
TEST(ClientRender, FlowerRuns) {
  testutil::ScopedEnv tz("TZ", "UTC");
  api::FlowerStackState s = RunningStack();
  s.Runs.Updated = At(10s);
  // The list is newest first. The first ID is 2^64 - 1, the largest unsigned 64-bit value, which
  // must print in full and widen the RUN column. The cause takes the last non-blank line of the
  // traceback, without its indentation and colours. For the second run, 3725 seconds are 1h02m05s.
  s.Runs.Runs = {MakeRun("18446744073709551615", "finished:failed", 3,
                         "Traceback (most recent call last):\n  \x1b[91mModuleNotFoundError: No "
                         "module named 'nope'\x1b[0m\n\n"),
                 MakeRun("7", "finished:completed", 3725)};
  // The running stack's summary, with its cause and the runs under its nodes.
  std::string want = kRunningSummary;
  // The cause belongs between the node counts and the SLURM line. Its label is shorter than
  // "Pending timeout:", so the other lines keep their columns.
  want.insert(want.find("SLURM:"),
              "Cause:            run 18446744073709551615 finished:failed: ModuleNotFoundError: "
              "No module named 'nope'\n");
  want +=
      "\n"
      "RUN                   APP                     FLOWER STATUS       ELAPSED\n"
      "18446744073709551615  @e2e/e2e-linreg==1.0.0  finished:failed     3s\n"
      "7                     @e2e/e2e-linreg==1.0.0  finished:completed  1h02m05s\n";
  EXPECT_EQ(StackSummary(s), want);

  // Only the newest run decides; one that failed before is history.
  std::swap(s.Runs.Runs[0], s.Runs.Runs[1]);
  // Newest means first in the list, not highest ID: after the swap the completed run 7 is in front
  // and the failed run behind it gives no cause.
  EXPECT_EQ(FailedRunCause(s.Runs), "");
  // A degraded stack names its node first.
  api::FlowerStackState degraded = DegradedStack(true);
  // Both causes are present here, an exited node and a failed newest run.
  degraded.Runs.Runs = {MakeRun("9", "finished:failed", 1, "ServerApp failed")};
  EXPECT_NE(StackSummary(degraded).find("Cause:            node n2 exited with status 137"),
            std::string::npos);

  // The runs are given as list, time read and error. An empty list with a time means none yet;
  // without a time or an error it yields no text at all. An error adds a closing line, with "as
  // of" only if a time is known. A last stack notes when its runs were last read if one was still
  // running, as with run 9, but not for the finished run 8. In the durations, 90061 seconds are
  // 1d01h01m with the last second dropped, and a negative value gives 0s.
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"failed without details", FailedRunCause({{MakeRun("5", "finished:failed", 0)}, At(0s), ""}),
       "run 5 finished:failed"},
      {"a run's words cannot drive the terminal",
       FailedRunCause(
           {{MakeRun("5\x1b[2J", "finished:failed", 0, "bad\x07 \x1b]0;x")}, At(0s), ""}),
       "run 5\\x1b[2J finished:failed: bad\\x07 \\x1b]0;x"},
      {"none yet", RunsText({{}, At(0s), ""}), "No Flower runs yet\n"},
      {"never read", RunsText({}), ""},
      {"a failed look keeps the list",
       RunsText({{MakeRun("7", "running", 65)}, At(10s), "cannot reach the login proxy: refused"}),
       "RUN  APP                     FLOWER STATUS  ELAPSED\n"
       "7    @e2e/e2e-linreg==1.0.0  running        1m05s\n"
       "Flower runs as of 2025-11-15T11:31:50Z: cannot reach the login proxy: refused\n"},
      {"a failed first look", RunsText({{}, {}, "the runs helper ended (exit status 1)"}),
       "Flower runs: the runs helper ended (exit status 1)\n"},
      {"the last stack's runs",
       LastStackRuns(api::LastStack{
           "41",
           "CANCELLED",
           "",
           "",
           At(3s),
           {{MakeRun("8", "finished:failed", 2, "ServerApp failed with exception: boom")},
            At(2s),
            ""}}),
       "Cause: run 8 finished:failed: ServerApp failed with exception: boom\n"
       "RUN  APP                     FLOWER STATUS    ELAPSED\n"
       "8    @e2e/e2e-linreg==1.0.0  finished:failed  2s\n"},
      {"a run unfinished when Flower stopped",
       LastStackRuns(api::LastStack{
           "42", "CANCELLED", "", "", At(9s), {{MakeRun("9", "running", 44)}, At(8s), ""}}),
       "RUN  APP                     FLOWER STATUS  ELAPSED\n"
       "9    @e2e/e2e-linreg==1.0.0  running        44s\n"
       "Flower stopped after its runs were last read at 2025-11-15T11:31:48Z\n"},
      {"a last stack without runs",
       LastStackRuns(api::LastStack{"41", "CANCELLED", "", "", At(3s)}), ""},
      {"durations",
       Duration(0) + " " + Duration(59) + " " + Duration(60) + " " + Duration(3600) + " " +
           Duration(90061) + " " + Duration(-5),
       "0s 59s 1m00s 1h00m00s 1d01h01m 0s"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace corvane::client
