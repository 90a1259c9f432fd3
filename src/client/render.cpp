/*
 * Turns decoded server replies into text for the terminal. The functions here return strings and
 * leave the printing to their callers; they share no state, though Elapsed and TimeLeft read the
 * system clock. StackSummary is the centre: it gathers label and value rows, lays them out with
 * Table, and adds a node table and the text of RunsText. MonitoringText embeds that summary, while
 * StacksTable and LastStackRuns reuse the smaller pieces. An empty string often means "nothing to
 * say", and callers test for it to drop a row or a whole section.
 */
#include "client/render.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "slurm/jobscript.h"
#include "util/logger.h"
#include "util/strings.h"

namespace corvane::client {
namespace {

std::string E(const std::string& text) { return EscapeForTerminal(text); }

// Missing output and empty output read the same, as "(not available)". That replacement also has
// to come first because back() on an empty string is undefined.
std::string Section(const std::string& heading, const std::optional<std::string>& output) {
  std::string text = E(output.value_or(""));
  if (text.empty()) text = "(not available)\n";
  if (text.back() != '\n') text += '\n';
  return fmt::format("\n=== {} ===\n{}", heading, text);
}

// A node as a person knows it: by its host, else by its ID.
template <typename Node>
std::string NodeName(const Node& n) {
  return E(n.Hostname.empty() ? n.NodeID : n.Hostname);
}

// `line` without the terminal colour codes (ESC [ ... final byte) that
// Flower's log lines carry: in a one-line cause they are only noise.
std::string WithoutColours(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      // Parameter bytes lie outside 0x40 to 0x7e, so the scan stops at the final byte: in ESC [ 3
      // 2 m it passes '3' and '2' and stops at 'm'. A sequence with no final byte swallows the
      // rest of the line.
      size_t end = i + 2;
      while (end < line.size() && (line[end] < 0x40 || line[end] > 0x7e)) ++end;
      i = end;  // past the final byte
      continue;
    }
    out += line[i];
  }
  return out;
}

// Why a node failed, "" for one that did not.
template <typename Node>
std::string NodeCause(const Node& n) {
  // An "exited" node yields a cause whatever its exit code, 0 included; a missing code reads as
  // "unknown".
  if (n.Status == "exited") {
    std::string cause = fmt::format("node {} exited with status {}", NodeName(n),
                                    n.ExitCode ? std::to_string(*n.ExitCode) : "unknown");
    // Its last words, skipping the blank lines that often end a log.
    for (auto it = n.LastLines.rbegin(); it != n.LastLines.rend(); ++it) {
      // Searching backwards, the first line with something other than spaces and tabs wins; if
      // there is none, the cause ends after the exit status.
      if (it->find_first_not_of(" \t") == std::string::npos) continue;
      cause += ": " + EscapeForLog(WithoutColours(*it));
      break;
    }
    return cause;
  }
  if (n.Status == "lost") {
    // A node with no recorded heartbeat time is still reported as lost, just without the "since"
    // part.
    std::string since = ShortTime(n.LastSeen);
    return fmt::format("node {} lost: no heartbeat{}", NodeName(n),
                       since.empty() ? "" : " since " + since);
  }
  return "";
}

// The first failed node's cause: the server node's before the clients'.
std::string DegradedCause(const api::FlowerStackState& state) {
  // Stops at the first node with a cause, so a failed server node hides failed clients, and only
  // one of several failed clients is named.
  if (state.ServerNode) {
    if (std::string c = NodeCause(*state.ServerNode); !c.empty()) return c;
  }
  for (const auto& [id, node] : state.ClientNodes) {
    if (std::string c = NodeCause(*node); !c.empty()) return c;
  }
  return "";
}

// The caller decides exitColumn once for the whole table. A node without a code then gets an empty
// cell, which keeps its row as long as the header.
template <typename Node>
std::vector<std::string> NodeRow(const char* role, const std::string& id, const Node& n,
                                 bool exitColumn) {
  std::vector<std::string> row = {role, E(id), n.Hostname.empty() ? "-" : E(n.Hostname), E(n.IP),
                                  E(n.Status)};
  if (exitColumn) row.push_back(n.ExitCode ? std::to_string(*n.ExitCode) : "");
  return row;
}

}  // namespace

// Works in two passes, since the width of a column is known only after all rows were measured.
// Rows may differ in length, and cells should already be escaped, because their size is taken as
// it stands.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Pads to the widest cell plus a gap of two: "a" in a column whose widest cell is "server"
      // gets 6 - 1 + 2 = 7 spaces. The subtraction cannot wrap, as the first pass saw the same
      // cells.
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    // An empty last cell leaves no padding behind.
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

// A zero time becomes "", which lets callers leave out the row or the "since" phrase.
std::string ShortTime(const Timestamp& t) { return t.IsZero() ? "" : t.RFC3339(); }

// Minutes are not carried into hours here, unlike in Duration: 3725 seconds read "62m05s".
std::string Elapsed(const Timestamp& start) {
  if (start.IsZero()) return "";
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() -
                                                            start.time_point())
               .count();
  // A start ahead of this machine's clock counts as just begun instead of showing a negative time.
  if (s < 0) s = 0;
  return s >= 60 ? fmt::format("{}m{:02}s", s / 60, s % 60) : fmt::format("{}s", s);
}

// An unknown end gives "", but an end already past gives "0s" through Duration's clamp, so
// StackSummary drops the row only in the first case.
std::string TimeLeft(const Timestamp& end) {
  if (end.IsZero()) return "";
  auto s = std::chrono::duration_cast<std::chrono::seconds>(end.time_point() -
                                                            std::chrono::system_clock::now())
               .count();
  return Duration(s);
}

// Rows whose value is unset are left out, so the height of the summary varies; job, status and
// nodes are there even for a default state. The node table and the runs follow, each after a blank
// line and only if they have content.
std::string StackSummary(const api::FlowerStackState& state) {
  int64_t clients = state.NumNodes;
  std::vector<std::vector<std::string>> rows;
  if (!state.Name.empty()) rows.push_back({"Stack:", E(state.Name)});
  // With 1 of 3 nodes complete, NumNodes 2 and nothing added, the last of these rows reads "1/3
  // ready (1 server + 2 clients)".
  rows.insert(
      rows.end(),
      {
          {"Job:", E(state.JobID)},
          {"Status:", E(state.Status)},
          {"Nodes:",
           fmt::format("{}/{} ready (1 server + {} client{}{})", state.CompletedNodes,
                       state.ExpectedNodes, clients, clients == 1 ? "" : "s",
                       state.Added.empty() ? "" : fmt::format(" + {} added", state.Added.size()))},
      });
  // Where `flwr` reaches it: the login proxy's port of this stack.
  if (state.ProxyPort != 0) rows.push_back({"Proxy port:", std::to_string(state.ProxyPort)});
  if (!state.Added.empty()) {
    std::string added =
        fmt::format("{} SuperNode{}:", state.Added.size(), state.Added.size() == 1 ? "" : "s");
    for (const api::AddedJob& job : state.Added) {
      added += fmt::format(" job {} {}", E(job.JobID), E(job.SlurmState));
      // SLURM writes "None" when it has no reason, so that word is treated like an empty one here
      // and for the main job below.
      if (!job.SlurmReason.empty() && job.SlurmReason != "None") {
        added += fmt::format(" ({})", E(job.SlurmReason));
      }
      // Comparing addresses finds the last element, which works only while the loop variable is a
      // reference into state.Added.
      if (&job != &state.Added.back()) added += ",";
    }
    rows.push_back({"Added:", added});
  }
  // A failed node explains more than the run it took with it.
  std::string cause = state.Status == "degraded" ? DegradedCause(state) : "";
  if (state.Status == "stopping") {
    cause = "SLURM signalled the job's end; the agents stopped Flower";
  }
  // Fallback for any status: a running stack whose first listed run failed gets a cause too, as
  // does a degraded one where no node explains itself.
  if (cause.empty()) cause = FailedRunCause(state.Runs);
  if (!cause.empty()) rows.push_back({"Cause:", cause});
  if (state.Requeues > 0) {
    rows.push_back(
        {"Requeued:", fmt::format("{} time{}", state.Requeues, state.Requeues == 1 ? "" : "s")});
  }
  if (!state.SlurmState.empty()) {
    std::string slurm = E(state.SlurmState);
    if (!state.SlurmReason.empty() && state.SlurmReason != "None") {
      slurm += fmt::format(" ({})", E(state.SlurmReason));
    }
    rows.push_back({"SLURM:", slurm});
  }
  if (!state.SlurmNodes.empty()) rows.push_back({"Allocated:", E(state.SlurmNodes)});
  // The value depends on the clock at the moment of the call, so two summaries of the same state
  // can differ in this row.
  if (std::string left = TimeLeft(state.SlurmEndTime); !left.empty()) {
    rows.push_back({"Time left:", left});
  }
  if (std::string t = ShortTime(state.StartTime); !t.empty()) rows.push_back({"Submitted:", t});
  // CompletionTime marks the end of the stack's start, not of its job, hence the label.
  if (std::string t = ShortTime(state.CompletionTime); !t.empty()) {
    rows.push_back({"Running since:", t});
  }
  // The options as sbatch took them, so they read like the job script's
  // lines; a stack recorded without its request reads as the default one.
  const api::SpinRequest request = state.Request.value_or(api::SpinRequest{});
  std::string options;
  for (const std::string& option : slurm::SbatchOptions(request)) {
    options += (options.empty() ? "" : " ") + option;
  }
  if (!options.empty()) rows.push_back({"Options:", options});
  if (!request.PendingTimeout.empty()) rows.push_back({"Pending timeout:", request.PendingTimeout});
  if (slurm::SharesNodes(request)) rows.push_back({"Warning:", slurm::kSharedNodesWarning});
  std::string out = Table(rows);

  // The exit code's column only when a node has one.
  bool exitColumn = state.ServerNode && state.ServerNode->ExitCode;
  // Settled before the header and the rows are built, since both must agree on the column. What
  // counts is that a code is present, so an exit code of 0 brings the column in as well.
  for (const auto& [id, node] : state.ClientNodes) exitColumn = exitColumn || node->ExitCode;
  std::vector<std::vector<std::string>> nodes = {{"ROLE", "NODE", "HOST", "IP", "STATE"}};
  if (exitColumn) nodes.front().push_back("EXIT");
  if (const auto& server = state.ServerNode) {
    nodes.push_back(NodeRow("server", server->NodeID, *server, exitColumn));
  }
  for (const auto& [id, node] : state.ClientNodes) {
    nodes.push_back(NodeRow("client", id, *node, exitColumn));
  }
  // The header is already in the list, so more than one entry means at least one node.
  if (nodes.size() > 1) out += "\n" + Table(nodes);
  // In these two states Flower is no longer up, so the run statuses are the last ones read and
  // RunsText may have to say so.
  const bool flowerStopped = state.Status == "stopping" || state.Status == "requeued";
  if (std::string runs = RunsText(state.Runs, flowerStopped); !runs.empty()) out += "\n" + runs;
  return out;
}

// Picks the format by size and drops seconds from one day up: 59 gives "59s", 3725 gives
// "1h02m05s", 90061 gives "1d01h01m". Negative input counts as 0.
std::string Duration(int64_t s) {
  if (s < 0) s = 0;
  if (s >= 86400) return fmt::format("{}d{:02}h{:02}m", s / 86400, s % 86400 / 3600, s % 3600 / 60);
  if (s >= 3600) return fmt::format("{}h{:02}m{:02}s", s / 3600, s % 3600 / 60, s % 60);
  return s >= 60 ? fmt::format("{}m{:02}s", s / 60, s % 60) : fmt::format("{}s", s);
}

// Tells "no runs" from "never read": an empty list with an Updated time gives a line saying so,
// while without that time nothing is written. An error is appended in either case, below a table
// that may hold older data.
std::string RunsText(const api::FlowerRuns& runs, bool flowerStopped) {
  std::string out;
  if (!runs.Runs.empty()) {
    std::vector<std::vector<std::string>> rows = {{"RUN", "APP", "FLOWER STATUS", "ELAPSED"}};
    for (const api::FlowerRun& run : runs.Runs) {
      // As `flwr ls` names the app.
      std::string app = run.FabID.empty() ? "-" : fmt::format("@{}", E(run.FabID));
      // For example "@me/app==1.0.0", or only "@me/app" when no version is known.
      if (!run.FabVersion.empty()) app += "==" + E(run.FabVersion);
      rows.push_back({E(run.RunID), app, E(run.Status), Duration(run.ElapsedSeconds)});
    }
    out += Table(rows);
    // A run still going at the last read may have ended before Flower did:
    // nothing read it since.
    const bool unfinished = std::any_of(runs.Runs.begin(), runs.Runs.end(), [](const auto& run) {
      // Finished statuses carry a suffix, as in "finished:failed", so only the start is compared.
      return !run.Status.starts_with("finished");
    });
    if (flowerStopped && unfinished) {
      std::string since = ShortTime(runs.Updated);
      out += fmt::format("Flower stopped after its runs were last read{}\n",
                         since.empty() ? "" : " at " + since);
    }
  } else if (!runs.Updated.IsZero()) {
    out += "No Flower runs yet\n";
  }
  if (!runs.Error.empty()) {
    // With an error, the time says how old the runs above it are; it is left out if they were
    // never read.
    std::string since = ShortTime(runs.Updated);
    out += fmt::format("Flower runs{}: {}\n", since.empty() ? "" : " as of " + since,
                       EscapeForLog(runs.Error));
  }
  return out;
}

// Only the first run in the list is looked at: a failed run further down gives "" as long as the
// first did not fail.
std::string FailedRunCause(const api::FlowerRuns& runs) {
  if (runs.Runs.empty() || runs.Runs.front().Status != "finished:failed") return "";
  const api::FlowerRun& run = runs.Runs.front();
  std::string cause = fmt::format("run {} {}", EscapeForLog(run.RunID), EscapeForLog(run.Status));
  // Flower's details end with the app's own words.
  std::string_view details = run.Details;
  while (!details.empty()) {
    // Walks from the end to the last line that is not blank. For "Traceback\nValueError: x\n\n"
    // the first two passes see empty lines, the third finds "ValueError: x".
    size_t start = details.find_last_of('\n');
    std::string_view line = start == std::string_view::npos ? details : details.substr(start + 1);
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) {
      return cause + ": " + EscapeForLog(TrimSpace(WithoutColours(line)));
    }
    // Cutting before the newline makes the view shorter on each pass, so the loop ends; without a
    // newline there is nothing left to search.
    details = start == std::string_view::npos ? std::string_view() : details.substr(0, start);
  }
  return cause;
}

// Returns "" when there is neither a failed run nor anything from RunsText, which ShowStatus
// checks before printing. The stack has ended, so true is passed and unfinished runs get the note
// that Flower stopped.
std::string LastStackRuns(const api::LastStack& last) {
  std::string out;
  if (std::string cause = FailedRunCause(last.Runs); !cause.empty()) {
    out += "Cause: " + cause + "\n";
  }
  return out + RunsText(last.Runs, true);
}

// One line without a newline, such as "Job 42: pending (SLURM: PENDING Priority), 0/3 nodes
// ready". SLURM's state appears only together with a reason.
std::string StackProgress(const api::FlowerStackState& state) {
  // SLURM's reason for a wait ("Priority", "Resources") as it changes.
  std::string slurm;
  if (!state.SlurmReason.empty() && state.SlurmReason != "None") {
    slurm = fmt::format(" (SLURM: {} {})", E(state.SlurmState), E(state.SlurmReason));
  }
  return fmt::format("Job {}: {}{}, {}/{} nodes ready", E(state.JobID), E(state.Status), slurm,
                     state.CompletedNodes, state.ExpectedNodes);
}

std::string StacksTable(const api::StacksReply& all) {
  std::string out;
  if (!all.Stacks.empty()) {
    std::vector<std::vector<std::string>> rows = {{"STACK", "JOB", "STATUS", "NODES", "PROXY"}};
    for (const auto& s : all.Stacks) {
      rows.push_back({E(s.Name), E(s.JobID), E(s.Status),
                      fmt::format("{}/{}", s.CompletedNodes, s.ExpectedNodes),
                      s.ProxyPort != 0 ? std::to_string(s.ProxyPort) : "-"});
    }
    out += Table(rows);
  } else {
    out += "No Flower stack is running\n";
  }
  // Ended stacks are listed even when none is running, below the table or the line that stands in
  // for it.
  for (const auto& l : all.Ended) out += fmt::format("{}: {}\n", E(l.Name), LastStackLine(l));
  return out;
}

// Gives a line without a newline, so StacksTable can add its own and ShowStatus can log it.
std::string LastStackLine(const api::LastStack& last) {
  std::string line = fmt::format("Job {} ended at {}: {}", E(last.JobID),
                                 last.EndTime.RFC3339Nano(), E(last.State));
  std::vector<std::string> details;
  if (!last.Reason.empty()) details.push_back(E(last.Reason));
  if (!last.ExitCode.empty()) details.push_back("exit code " + E(last.ExitCode));
  // The brackets appear only if there is something to put in them: a reason "TimeLimit" and code
  // "0:1" give " (TimeLimit, exit code 0:1)".
  if (!details.empty()) line += fmt::format(" ({})", fmt::join(details, ", "));
  return line;
}

// The SLURM sections are written even without a stack, so the cluster's state can be seen while
// nothing runs.
std::string MonitoringText(const api::MonitoringReply& reply) {
  std::string out = "=== Flower stack ===\n";
  const auto& stack = reply.FlowerStack;
  out += stack ? StackSummary(*stack) : "No Flower stack is running\n";
  const api::SlurmInfo& slurm = reply.Slurm;
  std::string user = E(slurm.User.value_or(""));
  std::string jobID = stack ? E(stack->JobID) : "";
  out += Section("Nodes (sinfo)", slurm.Nodes);
  out += Section(user.empty() ? "Jobs (squeue)" : fmt::format("Jobs of {} (squeue)", user),
                 slurm.Jobs);
  // The job ID comes from the stack and only shapes the heading; the detail itself is shown
  // whenever the reply has it.
  out += Section(jobID.empty() ? "Current job" : fmt::format("Current job {} (scontrol)", jobID),
                 slurm.CurrentJobDetail);
  return out;
}

}  // namespace corvane::client
