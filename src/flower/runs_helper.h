#pragma once

// The reader of the stacks' Flower runs: a small Python program, run by the
// venv's Python while any stack lives, that asks a SuperLink's Control API
// for its runs (ListRuns) through the login proxy port named in the
// question, with the same client, TLS and credentials as `flwr ls`. It
// keeps one client per address, made when first asked.
//
// It speaks in lines:
//   in, once:  {"user": "corvane", "secret": "<proxy secret>",
//               "root_certificates": "<CA file>", "timeout": <seconds>,
//               "limit": <runs>}
//   out, once: {"ready": true, "flwr": "<Flower's version>"} when Flower is
//              loaded
//   in:        "list <host>:<port>"
//   out:       {"now": "<Flower's clock>", "runs": [<api::FlowerRun's JSON>,
//              newest first]} or {"error": "<why, one line>"}
//   in:        "drop <host>:<port>": closes that address's client; no answer
// and ends at the end of its input.

#include <string_view>

namespace corvane::flower {

// The program's text, for `python -I <file>`.
std::string_view RunsHelperScript();

}  // namespace corvane::flower
