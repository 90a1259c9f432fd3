#pragma once

#include "client/session.h"
#include "util/result.h"

namespace corvane::client {

// Polls GET /api/spin until the stack runs (ok) or is gone (an error). On a
// terminal one line is redrawn in place; piped, a line per change; with
// json, every reply that differs from the one before, as it came.
Status WatchStatus(const Session& session, bool json);

}  // namespace corvane::client
