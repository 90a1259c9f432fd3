#pragma once

// The reader of a stack's Flower runs: a small Python program, run by the
// venv's Python for as long as the stack lives, that asks the SuperLink's
// Control API for its runs (ListRuns) through the login proxy, with the
// same client, TLS and credentials as `flwr ls`, each time it is asked.
//
// It speaks JSON, one object a line:
//   in, once:  {"address": "corvane:<secret>@<host>:<port>",
//               "root_certificates": "<CA file>", "timeout": <seconds>,
//               "limit": <runs>}
//   out, once: {"ready": true, "flwr": "<Flower's version>"} when Flower is
//              loaded and the client made
//   in:        "list" (a plain word)
//   out:       {"now": "<Flower's clock>", "runs": [<api::FlowerRun's JSON>,
//              newest first]} or {"error": "<why, one line>"}
// and ends at the end of its input.

#include <string_view>

namespace corvane::flower {

// The program's text, for `python -I <file>`.
std::string_view RunsHelperScript();

}  // namespace corvane::flower
