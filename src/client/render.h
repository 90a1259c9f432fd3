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

// "Job 4 ended at <time>: TIMEOUT (TimeLimit, exit code 0:15)".
std::string LastStackLine(const api::LastStack& last);

// The stack summary, then sinfo, squeue and scontrol as the server ran them.
std::string MonitoringText(const api::MonitoringReply& reply);

}  // namespace corvane::client
