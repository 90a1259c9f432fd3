// The records the server, the agents and the client commands exchange: each
// encodes to the exact bytes the other side and docs/openapi.yaml expect, and
// its decoder keeps every field, so a re-encode gives the same bytes again.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/wire.h"
#include "testutil.h"

namespace corvane {
namespace {

using namespace std::chrono;

// 2025-11-15T11:31:40Z plus `extra`.
Timestamp At(nanoseconds extra) {
  // The sum keeps nanosecond resolution, so a row picks its own fraction: 120ms encodes as 40.12Z,
  // 1500ms as 41.5Z and 1ns as 40.000000001Z, while whole seconds have no fraction at all.
  return Timestamp::FromTimePoint(system_clock::time_point(seconds(1763206300)) + extra);
}

// One row of the round-trip table. It names no record type, so rows for different records can sit
// in one vector.
struct Case {
  std::string name;
  std::string wire;     // the exact encoding
  json::Value encoded;  // the record, fully set, as its ToJSON gave it
  // A failed decode comes back as the error in the Result, so the loop can report it under the
  // row's name.
  std::function<Result<json::Value>(const json::Value&)> reencoded;  // FromJSON, then ToJSON
};

// Builds a row from any type that has ToJSON and a static FromJSON. The record is encoded during
// the call and not kept, so a row can be given a temporary. The lambda captures nothing: the
// record's type, fixed by the template, is all it needs to decode later.
template <typename Record>
Case Row(std::string name, const Record& record, std::string wire) {
  return {std::move(name), std::move(wire), record.ToJSON(),
          [](const json::Value& v) -> Result<json::Value> {
            auto decoded = Record::FromJSON(v);
            if (!decoded.ok()) return decoded.error();
            return decoded->ToJSON();
          }};
}

TEST(Wire, EveryRecordEncodesExactlyAndSurvivesTheRoundTrip) {
  // The expected times are written in UTC, so the zone is set before any record is made or encoded
  // and holds until the test ends.
  testutil::ScopedEnv tz("TZ", "UTC");

  // Fields are given by position, so a field added in the middle of the struct shifts the ones
  // after it. The two empty values before the last time stand where the client below has its exit
  // code and last lines, and neither gets a key in the encoding.
  api::FlowerServerNode server{"server-n1", "n1",      "10.0.0.1", 9091, 9092,  9093,
                               "ready",     At(120ms), {},         {},   At(9s)};
  const std::string serverWire = R"({"node_id":"server-n1","hostname":"n1","ip":"10.0.0.1",)"
                                 R"("server_app_io_api_port":9091,)"
                                 R"("fleet_api_port":9092,"control_api_port":9093,)"
                                 R"("status":"ready","started_at":"2025-11-15T11:31:40.12Z",)"
                                 R"("last_seen":"2025-11-15T11:31:49Z"})";
  api::FlowerClientNode client{
      "client-n2", "n2", "10.0.0.2", "exited", At(1500ms), 137, {"Killed", "bye \"now\""}, At(10s)};
  // Backslashes in a raw string are literal, so \" here is the JSON escape for the plain quotes in
  // the client's second line.
  const std::string clientWire =
      R"({"node_id":"client-n2","hostname":"n2","ip":"10.0.0.2",)"
      R"("status":"exited",)"
      R"("started_at":"2025-11-15T11:31:41.5Z","exit_code":137,)"
      R"("last_lines":["Killed","bye \"now\""],"last_seen":"2025-11-15T11:31:50Z"})";
  // Made from its encoding, so this table holds whatever fields it has.
  const std::string requestWire =
      R"({"num_nodes":2,"partition":"gpu","memory":"4G","time_limit":"01:00:00",)"
      R"("account":"proj","qos":"high","constraint":"a100","reservation":"maint",)"
      R"("gpus_per_node":1,"cpus_per_task":2,"exclusive":true,"shared_nodes":true,)"
      R"("pending_timeout":"10m"})";
  auto request = api::SpinRequest::FromJSON(json::Value::parse(requestWire));
  // Stops the test here, since the request's value is used in several records below.
  ASSERT_TRUE(request.ok()) << request.message();

  api::FlowerStackState state;
  state.JobID = "42";
  state.Status = "running";
  state.NumNodes = 2;
  state.ServerNode = std::make_shared<const api::FlowerServerNode>(server);
  // Inserted out of order on purpose of the check below: client-n2 must still be encoded first.
  // Both entries hold the same record, whose node_id is client-n2, so the key client-n3 can come
  // only from the map.
  state.ClientNodes["client-n3"] = std::make_shared<const api::FlowerClientNode>(client);
  state.ClientNodes["client-n2"] = std::make_shared<const api::FlowerClientNode>(client);
  state.StartTime = At(1ns);
  state.CompletionTime = At(2s);
  state.ExpectedNodes = 3;
  state.CompletedNodes = 2;
  state.SlurmState = "RUNNING";
  state.SlurmReason = "None";
  state.Request = request.value();
  // Put together from the smaller encodings, so a change to the server, client or request bytes
  // carries over to each row that nests a stack.
  const std::string stateWire =
      R"({"job_id":"42","status":"running","num_nodes":2,"server_node":)" + serverWire +
      R"(,"client_nodes":{"client-n2":)" + clientWire + R"(,"client-n3":)" + clientWire +
      R"(},"start_time":"2025-11-15T11:31:40.000000001Z",)"
      R"("completion_time":"2025-11-15T11:31:42Z","expected_nodes":3,"completed_nodes":2,)"
      R"("slurm_state":"RUNNING","slurm_reason":"None","request":)" +
      requestWire + "}";

  api::LastStack last{"41", "TIMEOUT", "TimeLimit", "0:15", At(3s)};
  const std::string lastWire =
      R"({"job_id":"41","state":"TIMEOUT","reason":"TimeLimit","exit_code":"0:15",)"
      R"("end_time":"2025-11-15T11:31:43Z"})";

  // A named stack carries its name last.
  api::FlowerStackState named = state;
  // Set on a copy, because the plain state must stay unnamed: its encoding has no name key.
  named.Name = "exp-1";
  api::LastStack namedLast = last;
  namedLast.Name = "exp-1";
  // Drops the closing brace and appends the name with a new one, so {"job_id":"42",...} becomes
  // {"job_id":"42",...,"name":"exp-1"}. This works only while name is the last key.
  const std::string namedWire = stateWire.substr(0, stateWire.size() - 1) + R"(,"name":"exp-1"})";
  const std::string namedLastWire = lastWire.substr(0, lastWire.size() - 1) + R"(,"name":"exp-1"})";
  // No version is given here, yet the expected file starts with "version":2.
  api::StackFile file{
      {api::StackRecord{"exp-1", named, namedLast, "/h/.corvane/tmp/jobs/k/credential"}}};
  api::SpinResponse spin{true, "42", "Stack status: running", state, last};
  api::SlurmInfo slurm{"JobId=42", "JOBID\n42", "NODELIST\nn1", "alice"};
  // The reply's own time is encoded in whole seconds: 120ms past gives 11:31:40Z, where the
  // server's started_at keeps 40.12Z. The health row expects the same. The lost fraction does not
  // break the round trip, which compares encodings and not records.
  api::MonitoringReply monitoring{At(120ms), state, slurm, {named}};
  const std::string slurmWire =
      R"({"current_job_detail":"JobId=42","jobs":"JOBID\n42","nodes":"NODELIST\nn1",)"
      R"("user":"alice"})";

  // Full records come first, then sparse ones. An empty hostname, reason or credential path leaves
  // its key out, but an empty SLURM output that is set is written as "", and an empty line inside
  // last_lines is kept.
  const std::vector<Case> cases = {
      Row("server node", server, serverWire),
      Row("client node", client, clientWire),
      Row("spin request", request.value(), requestWire),
      Row("stack", state, stateWire),
      Row("last stack", last, lastWire),
      Row("state file", file,
          R"({"version":2,"stacks":[{"name":"exp-1","stack":)" + namedWire + R"(,"last_stack":)" +
              namedLastWire + R"(,"job_credential_file":"/h/.corvane/tmp/jobs/k/credential"}]})"),
      Row("stack request", api::StackRequest{"exp-1", request.value()},
          requestWire.substr(0, requestWire.size() - 1) + R"(,"name":"exp-1"})"),
      Row("stacks", api::StacksReply{{named}, {namedLast}},
          R"({"stacks":[)" + namedWire + R"(],"ended":[)" + namedLastWire + "]}"),
      Row("spin reply", spin,
          R"({"success":true,"job_id":"42","message":"Stack status: running","state":)" +
              stateWire + R"(,"last_stack":)" + lastWire + "}"),
      Row("health", api::HealthReply{"healthy", At(120ms)},
          R"({"status":"healthy","timestamp":"2025-11-15T11:31:40Z"})"),
      Row("slurm info", slurm, slurmWire),
      Row("monitoring", monitoring,
          R"({"timestamp":"2025-11-15T11:31:40Z","flower_stack":)" + stateWire +
              R"(,"flower_stacks":[)" + namedWire + R"(],"slurm_info":)" + slurmWire + "}"),
      Row("server registration", api::ServerRegisterRequest{"10.0.0.1", 9091, 9092, 9093, "n1"},
          R"({"ip":"10.0.0.1","server_app_io_api_port":9091,"fleet_api_port":9092,)"
          R"("control_api_port":9093,"hostname":"n1"})"),
      Row("client registration", api::ClientRegisterRequest{"10.0.0.2", "n2"},
          R"({"ip":"10.0.0.2","hostname":"n2"})"),
      Row("client registration without host", api::ClientRegisterRequest{"10.0.0.2", ""},
          R"({"ip":"10.0.0.2"})"),
      Row("heartbeat of an exit",
          api::NodeHeartbeat{"client", "10.0.0.2", "n2", "exited", 143, {"Terminated", ""}},
          R"({"role":"client","ip":"10.0.0.2","hostname":"n2","state":"exited",)"
          R"("exit_code":143,"last_lines":["Terminated",""]})"),
      Row("heartbeat", api::NodeHeartbeat{"server", "10.0.0.1", "n1", "ready", std::nullopt, {}},
          R"({"role":"server","ip":"10.0.0.1","hostname":"n1","state":"ready"})"),
      Row("registered", api::RegisteredBody{}, R"({"status":"registered"})"),
      Row("error", api::ErrorBody{"no stack"}, R"({"error":"no stack"})"),
      // What is absent stays absent, or null where the reply always has the key.
      Row("spin refusal", api::SpinResponse{false, "", "Invalid request body", {}, {}},
          R"({"success":false,"message":"Invalid request body"})"),
      Row("last stack without reason", api::LastStack{"41", "CANCELLED", "", "", At(0s)},
          R"({"job_id":"41","state":"CANCELLED","end_time":"2025-11-15T11:31:40Z"})"),
      Row("monitoring without stack or SLURM", api::MonitoringReply{At(0s), {}, api::SlurmInfo{}},
          R"({"timestamp":"2025-11-15T11:31:40Z","flower_stack":null,"flower_stacks":[],)"
          R"("slurm_info":{}})"),
      Row("SLURM info with empty outputs", api::SlurmInfo{{}, "", {}, ""},
          R"({"jobs":"","user":""})"),
      Row("state file without stacks", api::StackFile{}, R"({"version":2,"stacks":[]})"),
      Row("stack record without stack", api::StackRecord{"default", {}, {}, ""},
          R"({"name":"default","stack":null,"last_stack":null})"),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Encode ends a body with a newline.
    EXPECT_EQ(json::Encode(c.encoded), c.wire + "\n");
    // The decoder gets the value ToJSON built, not text parsed again.
    auto again = c.reencoded(c.encoded);
    // A failed decode ends the whole test, so later rows are not run.
    ASSERT_TRUE(again.ok()) << again.message();
    // Compared with the expected text again, so a field the decoder drops shows up as missing
    // bytes.
    EXPECT_EQ(json::Encode(again.value()), c.wire + "\n");
  }
}

// A reply whose fields have the wrong type is an error, not a record of
// zeros the client would then show.
TEST(Wire, MistypedReplyFieldsAreErrors) {
  // Only the status matters here, so each decoder's result is reduced to it and different reply
  // types share one table.
  struct Case {
    const char* name;
    std::function<Status()> decode;
  } cases[] = {
      {"spin success",
       [] {
         return api::SpinResponse::FromJSON(json::Value::parse(R"({"success":"yes"})")).status();
       }},
      {"spin state",
       [] {
         // The wrong type is one level down, so the error has to come up through the decoder of
         // the outer reply.
         return api::SpinResponse::FromJSON(json::Value::parse(R"({"state":{"num_nodes":"2"}})"))
             .status();
       }},
      {"monitoring stack",
       [] {
         // A list is refused, while null in the same place means no stack, as the monitoring row
         // without one shows.
         return api::MonitoringReply::FromJSON(json::Value::parse(R"({"flower_stack":[]})"))
             .status();
       }},
      {"slurm output",
       [] {
         return api::MonitoringReply::FromJSON(json::Value::parse(R"({"slurm_info":{"nodes":1}})"))
             .status();
       }},
      {"health time",
       [] {
         // The type is right here, a string, but its text is not a time.
         return api::HealthReply::FromJSON(json::Value::parse(R"({"timestamp":"yesterday"})"))
             .status();
       }},
      {"error text",
       [] { return api::ErrorBody::FromJSON(json::Value::parse(R"({"error":false})")).status(); }},
      {"heartbeat lines not a list",
       [] {
         return api::NodeHeartbeat::FromJSON(json::Value::parse(R"({"last_lines":"Killed"})"))
             .status();
       }},
      {"heartbeat line not text",
       [] {
         // The first line is valid and the second is not, so checking only the start of the list
         // would miss it.
         return api::NodeHeartbeat::FromJSON(json::Value::parse(R"({"last_lines":["a",1]})"))
             .status();
       }},
      {"node exit code as text",
       [] {
         return api::FlowerClientNode::FromJSON(json::Value::parse(R"({"exit_code":"1"})"))
             .status();
       }},
  };
  // EXPECT lets the remaining cases run after a failure, and the name tells which one it was.
  for (const auto& c : cases) EXPECT_FALSE(c.decode().ok()) << c.name;
}

}  // namespace
}  // namespace corvane
