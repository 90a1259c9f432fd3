#pragma once

// The client commands a person runs at the login node: each is one exchange
// with the control server, rendered.

#include "api/wire.h"
#include "client/session.h"
#include "util/result.h"

namespace corvane::client {

Status RunSpin(const ClientOptions& options, const api::SpinRequest& spin);
// With watch, refreshes until the stack runs or is gone.
Status RunStatus(const ClientOptions& options, bool watch);
Status RunDown(const ClientOptions& options);
// Cancels every live stack, each on its own.
Status RunDownAll(const ClientOptions& options);
Status RunMonitor(const ClientOptions& options);
// Adds `scale.Delta` SuperNodes to the stack options.stack, or removes as
// many of those added, newest first.
Status RunScale(const ClientOptions& options, const api::ScaleRequest& scale);
// The login proxy port of the live stack `name`, as the server says.
Result<int64_t> StackProxyPort(const ClientOptions& options, const std::string& name);

}  // namespace corvane::client
