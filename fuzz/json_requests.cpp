// Request bodies of POST /api/spin, /api/flower-server, /api/flower-client and
// /api/flower/heartbeat:
// the real handlers, a copy of their decoders as the oracle, and JSON
// round trips of both the whole value and the decoded records.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "check.h"
#include "home/paths.h"
#include "server/control_server.h"
#include "server/stack.h"
#include "slurm/client.h"
#include "slurm/jobscript.h"
#include "util/json.h"
#include "util/logger.h"
#include "util/netinfo.h"

namespace {

using corvane::Result;
using corvane::Status;
using corvane::json::FieldReader;
using corvane::json::Value;

struct ServerReq {
  std::string IP;
  int64_t ServerAppIOAPIPort = 0, FleetAPIPort = 0, ControlAPIPort = 0;
  std::string Hostname;
  bool operator==(const ServerReq&) const = default;
};

struct ClientReq {
  std::string IP;
  std::string Hostname;
  bool operator==(const ClientReq&) const = default;
};

struct BeatReq {
  std::string Role, IP, Hostname, State;
  bool operator==(const BeatReq&) const = default;
};

// A node's host name names its log file: none, or a plain name.
bool plainHost(const std::string& h) { return h.empty() || corvane::home::IsPlainName(h); }

bool same(const corvane::api::SpinRequest& a, const corvane::api::SpinRequest& b) {
  return a.NumNodes == b.NumNodes && a.Partition == b.Partition && a.Memory == b.Memory &&
         a.TimeLimit == b.TimeLimit;
}
bool same(const ServerReq& a, const ServerReq& b) { return a == b; }
bool same(const ClientReq& a, const ClientReq& b) { return a == b; }

bool allOk(std::initializer_list<Status> statuses) {
  for (const Status& st : statuses)
    if (!st.ok()) return false;
  return true;
}

// A model of the records' decoders: the same FieldReader calls in the same
// order, written apart from them so the two can be compared.
Result<corvane::api::SpinRequest> decodeSpin(const Value& v) {
  auto r = FieldReader::Of(v);
  if (!r.ok()) return r.error();
  corvane::api::SpinRequest q;
  if (!allOk({r->Int64("num_nodes", &q.NumNodes), r->String("partition", &q.Partition),
              r->String("memory", &q.Memory), r->String("time_limit", &q.TimeLimit)}))
    return corvane::Error("bad field");
  return q;
}

Result<ServerReq> decodeServer(const Value& v) {
  auto r = FieldReader::Of(v);
  if (!r.ok()) return r.error();
  ServerReq q;
  if (!allOk({r->String("ip", &q.IP), r->Int64("server_app_io_api_port", &q.ServerAppIOAPIPort),
              r->Int64("fleet_api_port", &q.FleetAPIPort),
              r->Int64("control_api_port", &q.ControlAPIPort), r->String("hostname", &q.Hostname)}))
    return corvane::Error("bad field");
  return q;
}

Result<ClientReq> decodeClient(const Value& v) {
  auto r = FieldReader::Of(v);
  if (!r.ok()) return r.error();
  ClientReq q;
  if (!allOk({r->String("ip", &q.IP), r->String("hostname", &q.Hostname)}))
    return corvane::Error("bad field");
  return q;
}

// The exit fields are the record's own; the model reads what decides the
// reply and checks that the record agrees it is readable.
Result<BeatReq> decodeBeat(const Value& v) {
  auto r = FieldReader::Of(v);
  if (!r.ok()) return r.error();
  BeatReq q;
  if (!allOk({r->String("role", &q.Role), r->String("ip", &q.IP),
              r->String("hostname", &q.Hostname), r->String("state", &q.State)}))
    return corvane::Error("bad field");
  if (!corvane::api::NodeHeartbeat::FromJSON(v).ok()) return corvane::Error("bad field");
  return q;
}

// Decodes `text` with `decode`, as a handler would.
template <typename F>
auto decodeText(const std::string& text, F decode) -> decltype(decode(Value())) {
  auto v = corvane::json::DecodeFirst(text);
  if (!v.ok()) return v.error();
  return decode(v.value());
}

// What Encode promises: one line, nothing an HTML parser would act on.
void checkEncoded(const std::string& text) {
  CHECK(!text.empty() && text.back() == '\n');
  CHECK(text.find('\n') == text.size() - 1);
  CHECK(text.find_first_of("<>&") == std::string::npos);
  CHECK(text.find("\xE2\x80\xA8") == std::string::npos);
  CHECK(text.find("\xE2\x80\xA9") == std::string::npos);
}

template <typename T, typename F>
void roundTrip(const T& rec, const Value& encoded, F decode) {
  std::string text = corvane::json::Encode(encoded);
  checkEncoded(text);
  auto again = decodeText(text, decode);
  CHECK(again.ok());
  CHECK(same(again.value(), rec));
}

// Value::dump and operator== recurse; the parser does not. Deep nesting is
// the parser's business, not this round trip's.
size_t depth(const Value& root) {
  std::vector<std::pair<const Value*, size_t>> todo{{&root, 1}};
  size_t deepest = 0;
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, d);
    if (v->is_structured())
      for (const auto& child : *v) todo.emplace_back(&child, d + 1);
  }
  return deepest;
}

// Values go into #SBATCH lines; the handler refuses blanks and controls.
bool plainToken(const std::string& s) {
  return std::none_of(s.begin(), s.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

int post(const corvane::http::Handler& handler, const std::string& body) {
  corvane::http::Request req;
  req.method = "POST";
  req.body = body;
  corvane::http::Response res;
  handler(req, res);
  // Every reply, error or not, is one JSON value.
  CHECK(corvane::json::DecodeFirst(res.body).ok());
  return res.status;
}

const corvane::Logger logger(false);
corvane::server::FlowerStackManager* manager;
corvane::server::ControlServer* control;
corvane::http::Handler* spinHandler;
corvane::http::Handler* serverHandler;
corvane::http::Handler* clientHandler;
corvane::http::Handler* beatHandler;
std::string tempHome;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Handlers write under $HOME/.corvane; an empty PATH means sbatch is never
  // found, so nothing is ever submitted.
  std::string base = std::filesystem::temp_directory_path() / "corvane-fuzz-json-XXXXXX";
  CHECK(mkdtemp(base.data()) != nullptr);
  tempHome = base;
  std::filesystem::create_directory(tempHome + "/empty-path");
  setenv("HOME", tempHome.c_str(), 1);
  setenv("PATH", (tempHome + "/empty-path").c_str(), 1);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(tempHome, ec);
  });

  // A literal host keeps the job script from asking for this machine's name.
  corvane::server::ControlServerConfig config;
  config.host = "127.0.0.1";
  config.port = "8080";
  control = new corvane::server::ControlServer(logger, config);
  manager = &control->stack();
  spinHandler =
      new corvane::http::Handler([](const corvane::http::Request& q, corvane::http::Response& r) {
        control->HandleSpin(q, r);
      });
  serverHandler =
      new corvane::http::Handler([](const corvane::http::Request& q, corvane::http::Response& r) {
        control->HandleFlowerServer(q, r);
      });
  clientHandler =
      new corvane::http::Handler([](const corvane::http::Request& q, corvane::http::Response& r) {
        control->HandleFlowerClient(q, r);
      });
  beatHandler =
      new corvane::http::Handler([](const corvane::http::Request& q, corvane::http::Response& r) {
        control->HandleFlowerHeartbeat(q, r);
      });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);

  auto value = corvane::json::DecodeFirst(body);
  if (value.ok() && depth(value.value()) <= 200) {
    std::string text = corvane::json::Encode(value.value());
    checkEncoded(text);
    auto again = corvane::json::DecodeFirst(text);
    CHECK(again.ok());
    CHECK(again.value() == value.value());
    CHECK(corvane::json::Encode(again.value()) == text);
  }

  auto clearStack = [] {
    if (auto state = manager->GetState())
      manager->EndStack(state->JobID, corvane::api::LastStack{}, "ended");
  };

  // What the handlers' decoders make of the body.
  const corvane::Error unparsable("unparsable");
  auto spin = value.ok() ? decodeSpin(value.value()) : unparsable;
  auto server = value.ok() ? decodeServer(value.value()) : unparsable;
  auto client = value.ok() ? decodeClient(value.value()) : unparsable;
  auto beat = value.ok() ? decodeBeat(value.value()) : unparsable;

  if (spin.ok()) {
    const auto& q = spin.value();
    roundTrip(q,
              Value{{"num_nodes", q.NumNodes},
                    {"partition", q.Partition},
                    {"memory", q.Memory},
                    {"time_limit", q.TimeLimit}},
              decodeSpin);
  }
  if (server.ok()) {
    const auto& q = server.value();
    roundTrip(q,
              Value{{"ip", q.IP},
                    {"server_app_io_api_port", q.ServerAppIOAPIPort},
                    {"fleet_api_port", q.FleetAPIPort},
                    {"control_api_port", q.ControlAPIPort},
                    {"hostname", q.Hostname}},
              decodeServer);
  }
  if (client.ok()) {
    const auto& q = client.value();
    roundTrip(q, Value{{"ip", q.IP}, {"hostname", q.Hostname}}, decodeClient);
  }

  // Spin-up: refused with 400 exactly when the record is unusable (the job
  // asks for one node more, so the top count is refused too); else it gets as
  // far as sbatch, which is missing: 500.
  // The job options beyond the model's four fields are judged by the record's
  // own decoder, which also refuses what could not stand in the job script.
  auto full =
      decodeText(body, [](const Value& v) { return corvane::api::SpinRequest::FromJSON(v); });
  bool spinAccepted = spin.ok() && full.ok() && spin->NumNodes >= 1 &&
                      spin->NumNodes < std::numeric_limits<int64_t>::max() &&
                      plainToken(spin->Partition) && plainToken(spin->Memory) &&
                      plainToken(spin->TimeLimit);
  clearStack();
  CHECK(post(*spinHandler, body) == (spinAccepted ? 500 : 400));
  // A job sbatch never took leaves no stack behind.
  CHECK(!manager->IsStackActive());

  // A registration is read first (an address or host name, ports 1-65535),
  // then refused for want of the job's credential, which no body carries.
  auto port = [](int64_t p) { return p >= 1 && p <= 65535; };
  manager->InitializeStack("1", 1);
  const bool serverWellFormed = server.ok() && corvane::IsHostOrAddress(server->IP) &&
                                port(server->ServerAppIOAPIPort) && port(server->FleetAPIPort) &&
                                port(server->ControlAPIPort) && plainHost(server->Hostname);
  CHECK(post(*serverHandler, body) == (serverWellFormed ? 403 : 400));
  manager->InitializeStack("1", 1);
  const bool clientWellFormed =
      client.ok() && corvane::IsHostOrAddress(client->IP) && plainHost(client->Hostname);
  CHECK(post(*clientHandler, body) == (clientWellFormed ? 403 : 400));
  // A heartbeat is read the same way, then refused as a registration is.
  manager->InitializeStack("1", 1);
  const bool beatWellFormed = beat.ok() && (beat->Role == "server" || beat->Role == "client") &&
                              (beat->State == "ready" || beat->State == "exited") &&
                              corvane::IsHostOrAddress(beat->IP) && plainHost(beat->Hostname);
  CHECK(post(*beatHandler, body) == (beatWellFormed ? 403 : 400));
  clearStack();
  return 0;
}
