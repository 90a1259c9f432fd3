#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "api/wire.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::api {

// One option of a spin request that the user may give: its JSON key, the
// sbatch option it becomes, its command-line flag, and the SpinRequest member
// that holds it. The encoder, the decoder, the value check, the job script
// and the command line all loop over kSpinOptions, so a new SLURM option is
// one row here.
struct SpinOption {
  using Member = std::variant<std::string SpinRequest::*,             // text, given or empty
                              std::optional<int64_t> SpinRequest::*,  // a count
                              std::optional<bool> SpinRequest::*>;    // a switch
  enum class Kind {
    kText,      // sbatch "--name=value"; no blanks or control characters
    kCount,     // sbatch "--name=N"; N >= min
    kSwitch,    // a flag; sbatch spelling decided by the node-sharing rule
    kDuration,  // not for sbatch: read by ParseDuration ("10m")
  };

  const char* json_key;
  const char* sbatch_name;  // empty: the server acts on it, sbatch never sees it
  const char* cli_flag;
  const char* cli_help;
  Kind kind;
  Member member;
  int64_t min = 0;  // kCount; kDuration in seconds
  int64_t max = 0;  // likewise; 0: no upper bound
};

std::span<const SpinOption> SpinOptions();

// The options of `req` that are set, each as JSON into `out`.
void EncodeSpinOptions(const SpinRequest& req, json::Value& out);
// Reads every option from `r` into `req` and checks its value.
Status DecodeSpinOptions(const json::FieldReader& r, SpinRequest& req);

// `over`'s options that are set, in place of `base`'s.
void OverlaySpinOptions(SpinRequest& base, const SpinRequest& over);

// "--name=value" for every text and count option set, in table order.
std::vector<std::string> SbatchValueOptions(const SpinRequest& req);

}  // namespace corvane::api
