#pragma once

// The text a person reads for the server's records. Every text the server
// sent is escaped on its way in: a reply must not drive the terminal.

#include <string>
#include <vector>

#include "api/wire.h"

namespace corvane::client {

// Columns padded to their widest cell, two spaces apart.
std::string Table(const std::vector<std::vector<std::string>>& rows);

// "2026-12-15T03:20:01Z": whole seconds; "" for the zero time ("never").
std::string ShortTime(const Timestamp& t);

// "1m05s" since `start`, "" when unknown.
std::string Elapsed(const Timestamp& start);

// "1h02m05s" until `end`, "0s" once past it, "" when unknown.
std::string TimeLeft(const Timestamp& end);

// The job's ID, the stack's status and SLURM's options, then a row per node.
std::string StackSummary(const api::FlowerStackState& state);

// "Job 4: pending (SLURM: PENDING Priority), 0/3 nodes ready".
std::string StackProgress(const api::FlowerStackState& state);

// Every stack a line (name, job, status, nodes ready, proxy port), then a
// line per name on how its last stack ended.
std::string StacksTable(const api::StacksReply& all);

// "Job 4 ended at <time>: TIMEOUT (TimeLimit, exit code 0:15)".
std::string LastStackLine(const api::LastStack& last);

// "45s", "1m05s", "1h02m05s", "2d03h04m".
std::string Duration(int64_t seconds);

// The stack's Flower runs, newest first, as a table (run, app, status,
// elapsed), and why the last look at them failed; "" when there is nothing
// to say. `flowerStopped`: the stack's Flower is gone, so runs shown as
// unfinished are only what was last read.
std::string RunsText(const api::FlowerRuns& runs, bool flowerStopped = false);

// "run 7 finished:failed: <the app's error line>" when the newest run
// failed, else "".
std::string FailedRunCause(const api::FlowerRuns& runs);

// What an ended stack's runs were when last seen: a "Cause:" line for a
// failed newest run, then the runs; "" without any.
std::string LastStackRuns(const api::LastStack& last);

// The stack summary, then sinfo, squeue and scontrol as the server ran them.
std::string MonitoringText(const api::MonitoringReply& reply);

}  // namespace corvane::client
