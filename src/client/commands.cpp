/*
 * Carries out the client commands that start, show, cancel, scale and monitor Flower stacks
 * through the control server's HTTP API. Each public command opens its own Session from the
 * options and returns that error if it cannot. Where options.json is handed to Exchange, a
 * successful reply can still hold no value, so the code tests first for an error, then for an
 * empty value, and only then reads the decoded body. The text to show is built as strings by the
 * render functions and printed here.
 */
#include "client/commands.h"

#include "api/paths.h"
#include "client/render.h"
#include "client/watch.h"

#include <string>
#include <vector>

#include <fmt/ranges.h>

namespace corvane::client {

// Posts either the bare spin request or, with a stack name, the same request wrapped in a
// StackRequest. Body and path are picked by the same test on options.stack and must stay in step,
// since each path gets its own body shape.
Status RunSpin(const ClientOptions& options, const api::SpinRequest& spin) {
  auto session = Session::Open(options);
  if (!session.ok()) return session.error();
  // A named stack goes to the collection; the default one as ever.
  const json::Value body =
      options.stack.empty() ? spin.ToJSON() : api::StackRequest{options.stack, spin}.ToJSON();
  // Built ahead of the request because the refusal callback quotes it: stack "a" gives `corvane
  // down a`, no name gives `corvane down`.
  const std::string down =
      options.stack.empty() ? "corvane down" : fmt::format("corvane down {}", options.stack);
  auto reply = session->Exchange<api::SpinResponse>(
      "POST", options.stack.empty() ? api::paths::kSpin : api::paths::kStacks, options.json, &body,
      [&down](const api::APIReply& reply, Error refusal) {
        // Only a 409 (Conflict) gets the hint about taking the stack down; other refusals pass
        // through unchanged.
        if (reply.status != 409) return refusal;
        return Error(refusal.message() + fmt::format("; take it down first with `{}`", down));
      });
  if (!reply.ok()) return reply.error();
  if (!reply.value()) return Status::Ok();
  const api::SpinResponse& spun = *reply.value();
  Log().Success("{}", EscapeForTerminal(spun.Message));
  // A reply without State still prints a summary, made from a default-constructed state.
  Print(StackSummary(spun.State.value_or(api::FlowerStackState{})));
  Log().Info(
      "Follow the start with `corvane status --watch`, the job's output with "
      "`corvane logs --follow`");
  return Status::Ok();
}

namespace {

// Shows the one stack that session.StackPath() points at. On a 404 the callback may print how the
// last stack ended, but it hands the refusal back unchanged, so those lines add to the error and
// do not replace it.
Status ShowStatus(const Session& session, bool json) {
  auto reply = session.Exchange<api::SpinResponse>(
      "GET", session.StackPath(), json, nullptr, [&](const api::APIReply& reply, Error refusal) {
        // With no stack, say how the last one ended: a job that hit its time
        // limit is not a mystery then.
        if (!json && reply.status == 404) {
          // The 404 body is tried as a SpinResponse; if it does not decode or has no Last, nothing
          // extra is printed.
          if (auto gone = session.Decode<api::SpinResponse>(reply); gone.ok() && gone->Last) {
            Log().Info("{}", LastStackLine(*gone->Last));
            if (std::string runs = LastStackRuns(*gone->Last); !runs.empty()) Print(runs);
          }
        }
        return refusal;
      });
  if (!reply.ok()) return reply.error();
  if (reply.value()) Print(StackSummary(reply.value()->State.value_or(api::FlowerStackState{})));
  return Status::Ok();
}

// Every stack, one line each, then how the last stack of each name ended.
// Returns false, having printed nothing, when the default stack is all
// there is (or nothing is), or the server knows no named stacks (an older
// one): that one is shown as ever.
Result<bool> ShowAllStacks(const Session& session) {
  // Send rather than Exchange, because a 404 is an answer here and not a failure. Its test has to
  // come before IsSuccess, or an older server would end the command with a refusal.
  auto reply = session.Send("GET", api::paths::kStacks);
  if (!reply.ok()) return reply.error();
  if (reply->status == 404) return false;
  if (!IsSuccess(reply.value())) return session.Refusal(reply.value());
  auto decoded = session.Decode<api::StacksReply>(reply.value());
  if (!decoded.ok()) return decoded.error();
  const api::StacksReply& all = decoded.value();
  bool named = false;
  for (const auto& s : all.Stacks) named = named || s.Name != api::kDefaultStackName;
  for (const auto& l : all.Ended) named = named || l.Name != api::kDefaultStackName;
  // One other name in either list is enough: a live default stack alone gives false, the same
  // stack plus an ended one called "a" gives the table.
  if (!named) return false;
  Print(StacksTable(all));
  return true;
}

}  // namespace

// Tries the views in order: watching, the table of all stacks, then a single stack. A false from
// ShowAllStacks is no error but falls through to ShowStatus, which sends its own request.
Status RunStatus(const ClientOptions& options, bool watch) {
  auto session = Session::Open(options);
  if (!session.ok()) return session.error();
  if (watch) return WatchStatus(session.value(), options.json);
  if (options.stack.empty() && !options.json) {
    auto shown = ShowAllStacks(session.value());
    if (!shown.ok()) return shown.error();
    if (shown.value()) return Status::Ok();
  }
  return ShowStatus(session.value(), options.json);
}

Status RunDown(const ClientOptions& options) {
  auto session = Session::Open(options);
  if (!session.ok()) return session.error();
  auto reply = session->Exchange<api::SpinResponse>("DELETE", session->StackPath(), options.json);
  if (!reply.ok()) return reply.error();
  if (reply.value()) Log().Success("{}", EscapeForTerminal(reply.value()->Message));
  return Status::Ok();
}

// Lists the live stacks, then sends one DELETE per name. A failure is logged and remembered while
// the loop goes on, and the command fails at the end if there was at least one.
Status RunDownAll(const ClientOptions& options) {
  auto session = Session::Open(options);
  if (!session.ok()) return session.error();
  // The list feeds the loop and is not output, so false is passed even when options.json is set.
  auto listed = session->Exchange<api::StacksReply>("GET", api::paths::kStacks, false);
  if (!listed.ok()) return listed.error();
  // Each stack on its own: one that cannot be cancelled keeps none of the
  // others up.
  std::vector<std::string> failed;
  for (const auto& stack : listed.value()->Stacks) {
    auto reply = session->Exchange<api::SpinResponse>(
        "DELETE", api::paths::kStackPrefix + stack.Name, options.json);
    if (!reply.ok()) {
      Log().Error("{}: {}", EscapeForTerminal(stack.Name), EscapeForTerminal(reply.message()));
      failed.push_back(stack.Name);
    } else if (reply.value()) {
      Log().Success("{}: {}", EscapeForTerminal(stack.Name),
                    EscapeForTerminal(reply.value()->Message));
    }
  }
  if (listed.value()->Stacks.empty() && !options.json) Log().Info("No Flower stack is running");
  if (!failed.empty()) {
    return Error(fmt::format("Not every stack was cancelled: {}", fmt::join(failed, ", ")));
  }
  return Status::Ok();
}

Result<int64_t> StackProxyPort(const ClientOptions& options, const std::string& name) {
  auto session = Session::Open(options);
  if (!session.ok()) return session.error();
  auto reply = session->Exchange<api::SpinResponse>("GET", api::paths::kStackPrefix + name, false);
  if (!reply.ok()) return reply.error();
  const auto& state = reply.value()->State;
  // Port 0 means no port, so it is an error just like a missing State, and a caller never receives
  // 0 as a result.
  if (!state || state->ProxyPort == 0) {
    return Error(
        fmt::format("The server at {} names no proxy port for stack {}", session->url(), name));
  }
  return state->ProxyPort;
}

Status RunScale(const ClientOptions& options, const api::ScaleRequest& scale) {
  auto session = Session::Open(options);
  if (!session.ok()) return session.error();
  const json::Value body = scale.ToJSON();
  // The scale path has the stack's name inside it, so no name must be spelled out as the default
  // one; RunSpin switches to another path instead.
  const std::string name = options.stack.empty() ? api::kDefaultStackName : options.stack;
  auto reply = session->Exchange<api::SpinResponse>(
      "POST", api::paths::kStackPrefix + name + api::paths::kScaleSuffix, options.json, &body);
  if (!reply.ok()) return reply.error();
  if (!reply.value()) return Status::Ok();
  Log().Success("{}", EscapeForTerminal(reply.value()->Message));
  // Without a State only the message is shown, where RunSpin would print a default summary.
  if (reply.value()->State) Print(StackSummary(*reply.value()->State));
  return Status::Ok();
}

Status RunMonitor(const ClientOptions& options) {
  auto session = Session::Open(options);
  if (!session.ok()) return session.error();
  auto reply =
      session->Exchange<api::MonitoringReply>("GET", api::paths::kMonitoring, options.json);
  if (!reply.ok()) return reply.error();
  if (reply.value()) Print(MonitoringText(*reply.value()));
  return Status::Ok();
}

}  // namespace corvane::client
