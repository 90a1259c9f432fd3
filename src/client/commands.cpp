#include "client/commands.h"

#include "api/paths.h"
#include "client/render.h"
#include "client/watch.h"

namespace corvane::client {

Status RunSpin(const ClientOptions& options, const api::SpinRequest& spin) {
  auto session = Session::Open(options);
  if (!session.ok()) return session.error();
  const json::Value body = spin.ToJSON();
  auto reply = session->Exchange<api::SpinResponse>(
      "POST", api::paths::kSpin, options.json, &body,
      [](const api::APIReply& reply, Error refusal) {
        if (reply.status != 409) return refusal;
        return Error(refusal.message() + "; take it down first with `corvane down`");
      });
  if (!reply.ok()) return reply.error();
  if (!reply.value()) return Status::Ok();
  const api::SpinResponse& spun = *reply.value();
  Log().Success("{}", EscapeForTerminal(spun.Message));
  Print(StackSummary(spun.State.value_or(api::FlowerStackState{})));
  Log().Info(
      "Follow the start with `corvane status --watch`, the job's output with "
      "`corvane logs --follow`");
  return Status::Ok();
}

namespace {

Status ShowStatus(const Session& session, bool json) {
  auto reply = session.Exchange<api::SpinResponse>(
      "GET", api::paths::kSpin, json, nullptr, [&](const api::APIReply& reply, Error refusal) {
        // With no stack, say how the last one ended: a job that hit its time
        // limit is not a mystery then.
        if (!json && reply.status == 404) {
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

}  // namespace

Status RunStatus(const ClientOptions& options, bool watch) {
  auto session = Session::Open(options);
  if (!session.ok()) return session.error();
  return watch ? WatchStatus(session.value(), options.json)
               : ShowStatus(session.value(), options.json);
}

Status RunDown(const ClientOptions& options) {
  auto session = Session::Open(options);
  if (!session.ok()) return session.error();
  auto reply = session->Exchange<api::SpinResponse>("DELETE", api::paths::kSpin, options.json);
  if (!reply.ok()) return reply.error();
  if (reply.value()) Log().Success("{}", EscapeForTerminal(reply.value()->Message));
  return Status::Ok();
}

Result<int64_t> StackProxyPort(const ClientOptions& options, const std::string& name) {
  auto session = Session::Open(options);
  if (!session.ok()) return session.error();
  auto reply =
      session->Exchange<api::SpinResponse>("GET", api::paths::kStackPrefix + name, false);
  if (!reply.ok()) return reply.error();
  const auto& state = reply.value()->State;
  if (!state || state->ProxyPort == 0) {
    return Error(fmt::format("The server at {} names no proxy port for stack {}", session->url(),
                             name));
  }
  return state->ProxyPort;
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
