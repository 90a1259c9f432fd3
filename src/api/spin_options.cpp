/*
 * Holds the table of spin options and the loops that encode, overlay, decode and check them and
 * turn them into sbatch arguments. A row points at its SpinRequest member, and std::visit or
 * std::get picks the handling by that member's type. Unset means an empty string or an empty
 * optional, so a zero or a false counts as given. DecodeSpinOptions is where values are checked;
 * the other loops take them as they are.
 */
#include "api/spin_options.h"

#include <array>

#include <fmt/format.h>

#include "util/timestamp.h"

namespace corvane::api {
namespace {

using Kind = SpinOption::Kind;

// sbatch takes a signal's lead time in seconds up to this.
constexpr int64_t kMaxSignalLeadSeconds = 65535;

// Row order is the order of the sbatch arguments and of the checks. The trailing numbers are min
// and max: gpus_per_node may be 0, cpus_per_task starts at 1, and stop_before runs from 1 to 65535
// seconds. A row's Kind must fit its member's type, since CheckValue and SbatchValueOptions pick
// the member by Kind and std::get throws on a mismatch.
const std::array kOptions{
    SpinOption{"partition", "partition", "--partition", "SLURM partition", Kind::kText,
               &SpinRequest::Partition},
    SpinOption{"memory", "mem", "--memory", "Memory per node, e.g. 4G", Kind::kText,
               &SpinRequest::Memory},
    SpinOption{"time_limit", "time", "--time", "Time limit, e.g. 01:00:00", Kind::kText,
               &SpinRequest::TimeLimit},
    SpinOption{"account", "account", "--account", "Account to charge the job to", Kind::kText,
               &SpinRequest::Account},
    SpinOption{"qos", "qos", "--qos", "Quality of service", Kind::kText, &SpinRequest::QOS},
    SpinOption{"constraint", "constraint", "--constraint",
               "Node features the nodes must have, e.g. gpu&ib", Kind::kText,
               &SpinRequest::Constraint},
    SpinOption{"reservation", "reservation", "--reservation", "Reservation to run in", Kind::kText,
               &SpinRequest::Reservation},
    SpinOption{"gpus_per_node", "gpus-per-node", "--gpus-per-node", "GPUs on every node",
               Kind::kCount, &SpinRequest::GPUsPerNode, 0},
    SpinOption{"cpus_per_task", "cpus-per-task", "--cpus-per-task", "CPUs for every agent",
               Kind::kCount, &SpinRequest::CPUsPerTask, 1},
    SpinOption{"exclusive", "", "--exclusive", "Whole nodes: share them with no other job",
               Kind::kSwitch, &SpinRequest::Exclusive},
    SpinOption{"shared_nodes", "", "--shared-nodes",
               "Let other users' jobs share the nodes (by default only your own may); they can "
               "then\nreach Flower's local ports and read run tokens in process lists",
               Kind::kSwitch, &SpinRequest::SharedNodes},
    SpinOption{"pending_timeout", "", "--pending-timeout",
               "Cancel the job if it still waits in the queue after this long, e.g. 10m",
               Kind::kDuration, &SpinRequest::PendingTimeout},
    SpinOption{"requeue", "", "--requeue",
               "Put the job back in the queue, up to this many times, when SLURM signals its "
               "end\n(time limit) or preempts it; the stack comes back under the same job",
               Kind::kCount, &SpinRequest::Requeue, 0},
    SpinOption{"stop_before", "", "--stop-before",
               "How long before the job's end SLURM signals it, so Flower stops cleanly "
               "(default 60s)",
               Kind::kDuration, &SpinRequest::StopBefore, 1, kMaxSignalLeadSeconds},
};

// sbatch reads the job script's #SBATCH lines split at blanks; a value with
// one would smuggle in another option.
bool IsPlainToken(const std::string& s) {
  // unsigned char matters: where char is signed, bytes from 0x80 up, as in UTF-8 text, would be
  // negative and fail the test. An empty string passes, as it means unset.
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

Status CheckValue(const SpinOption& o, const SpinRequest& req) {
  const auto fail = [&o](const std::string& what) {
    return Error(fmt::format("field {}: {}", o.json_key, what));
  };
  switch (o.kind) {
    case Kind::kText:
      if (!IsPlainToken(req.*std::get<std::string SpinRequest::*>(o.member))) {
        return fail("holds a blank or a control character");
      }
      break;
    case Kind::kCount:
      // An unset count is not checked. A given 0 passes for gpus_per_node but fails for
      // cpus_per_task with "below 1".
      if (const auto& n = req.*std::get<std::optional<int64_t> SpinRequest::*>(o.member);
          n && *n < o.min) {
        return fail(fmt::format("below {}", o.min));
      }
      break;
    case Kind::kDuration:
      // Text that is empty is an option not given, so it never reaches ParseDuration.
      if (const auto& d = req.*std::get<std::string SpinRequest::*>(o.member); !d.empty()) {
        auto parsed = ParseDuration(d);
        if (!parsed) return fail("not a duration such as 90s, 10m or 2h");
        if (parsed->count() < o.min) return fail(fmt::format("below {}s", o.min));
        // A max of 0 means unbounded, as for pending_timeout. For stop_before, "2h" is 7200 and
        // passes, while "20h" is 72000 and is refused as above 65535s.
        if (o.max != 0 && parsed->count() > o.max) return fail(fmt::format("above {}s", o.max));
      }
      break;
    case Kind::kSwitch:
      break;
  }
  return Status::Ok();
}

}  // namespace

// The span views the static table, so callers may keep it.
std::span<const SpinOption> SpinOptions() { return kOptions; }

void EncodeSpinOptions(const SpinRequest& req, json::Value& out) {
  for (const SpinOption& o : kOptions) {
    std::visit(
        [&](auto member) {
          const auto& value = req.*member;
          // decay_t strips the const and the reference from `value`'s type; without it the
          // comparison with std::string would never hold.
          if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
            if (!value.empty()) out[o.json_key] = value;
          } else {
            // Tests whether the optional is set, not what it holds: exclusive = false is still
            // written, as false.
            if (value) out[o.json_key] = *value;
          }
        },
        o.member);
  }
}

// A false or a 0 in `over` replaces the base value, so gpus_per_node 0 over 4 gives 0. An empty
// string cannot clear a text option, because it reads as not given.
void OverlaySpinOptions(SpinRequest& base, const SpinRequest& over) {
  for (const SpinOption& o : kOptions) {
    std::visit(
        [&](auto member) {
          const auto& value = over.*member;
          if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
            if (!value.empty()) base.*member = value;
          } else {
            if (value) base.*member = value;
          }
        },
        o.member);
  }
}

// Stops at the first failure in table order, whatever the order in the JSON. `req` then keeps the
// options read so far, so a caller should not use it after an error.
Status DecodeSpinOptions(const json::FieldReader& r, SpinRequest& req) {
  for (const SpinOption& o : kOptions) {
    Status read = std::visit(
        [&](auto member) -> Status {
          auto& field = req.*member;
          if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::string>) {
            return r.String(o.json_key, &field);
          } else {
            if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::optional<bool>>) {
              return r.Bool(o.json_key, &field);
            } else {
              return r.Int64(o.json_key, &field);
            }
          }
        },
        o.member);
    if (!read.ok()) return read;
    // Runs right after the read, on the value `req` now holds, so a bad row is reported before
    // later ones are read.
    if (Status st = CheckValue(o, req); !st.ok()) return st;
  }
  return Status::Ok();
}

// Text goes out unchanged, so it relies on the blank check in CheckValue having been done. A
// memory of "4G" and cpus_per_task of 4 give "--mem=4G" and "--cpus-per-task=4".
std::vector<std::string> SbatchValueOptions(const SpinRequest& req) {
  std::vector<std::string> out;
  for (const SpinOption& o : kOptions) {
    // Keeps out requeue, which is a count and would otherwise be passed on below.
    if (*o.sbatch_name == '\0') continue;
    if (o.kind == Kind::kText) {
      const std::string& v = req.*std::get<std::string SpinRequest::*>(o.member);
      if (!v.empty()) out.push_back(fmt::format("--{}={}", o.sbatch_name, v));
    } else if (o.kind == Kind::kCount) {
      const auto& n = req.*std::get<std::optional<int64_t> SpinRequest::*>(o.member);
      if (n) out.push_back(fmt::format("--{}={}", o.sbatch_name, *n));
    }
  }
  return out;
}

}  // namespace corvane::api
