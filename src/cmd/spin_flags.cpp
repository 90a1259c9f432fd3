/*
 * Turns the table of spin options into command-line flags that write into one shared request,
 * choosing the binding and the checks by each option's kind.
 */
#include "cmd/spin_flags.h"

#include <fmt/format.h>

#include "api/spin_options.h"
#include "util/timestamp.h"

namespace corvane::cmd {

void AddSpinOptionFlags(CLI::App& cmd, const std::shared_ptr<api::SpinRequest>& spin) {
  for (const api::SpinOption& o : api::SpinOptions()) {
    switch (o.kind) {
      case api::SpinOption::Kind::kText:
        // Binds straight to the string inside the request without sharing ownership, so the
        // request must outlive parsing.
        cmd.add_option(o.cli_flag, (*spin).*std::get<std::string api::SpinRequest::*>(o.member),
                       o.cli_help);
        break;
      case api::SpinOption::Kind::kDuration:
        cmd.add_option(o.cli_flag, (*spin).*std::get<std::string api::SpinRequest::*>(o.member),
                       o.cli_help)
            ->check(CLI::Validator(
                [min = o.min, max = o.max](std::string& value) -> std::string {
                  auto d = ParseDuration(value);
                  if (!d) return "must be a duration such as 90s, 10m or 2h";
                  // An empty result accepts the value, and a max of 0 means no upper bound. With
                  // min 60 and max 3600, 90s passes and 2h, being 7200, is refused.
                  if (d->count() < min) return fmt::format("must be at least {}s", min);
                  if (max != 0 && d->count() > max) return fmt::format("must be at most {}s", max);
                  return "";
                },
                "DURATION"));
        break;
      case api::SpinOption::Kind::kCount: {
        auto member = std::get<std::optional<int64_t> api::SpinRequest::*>(o.member);
        // The member is assigned only when the flag is given, so an empty optional still means
        // "not asked for".
        cmd.add_option_function<int64_t>(
               o.cli_flag, [spin, member](const int64_t& n) { (*spin).*member = n; }, o.cli_help)
            ->check(CLI::Range(o.min, std::numeric_limits<int64_t>::max()));
        break;
      }
      case api::SpinOption::Kind::kSwitch: {
        auto member = std::get<std::optional<bool> api::SpinRequest::*>(o.member);
        cmd.add_flag_callback(
            o.cli_flag, [spin, member] { (*spin).*member = true; }, o.cli_help);
        break;
      }
    }
  }
}

}  // namespace corvane::cmd
