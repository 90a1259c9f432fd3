/*
 * Turns the structs declared in wire.h into JSON values and back. A ToJSON builds an object key by
 * key and calls the ToJSON of the records nested in it. A FromJSON fills a fresh local record,
 * plain fields first and nested objects and lists after them, and returns it only when nothing
 * failed. An error inside a nested record is wrapped with the key it was found under, so the
 * message shows the path to the bad field. The state file passes through StackFile, StackRecord,
 * FlowerStackState and the nodes in turn, and the replies reuse the same stack code, so a changed
 * key affects both.
 */
#include "api/wire.h"

#include "api/spin_options.h"

#include <fmt/format.h>

namespace corvane::api {
namespace {

// Empty text leaves *out alone, so a time that was not given stays zero in a fresh record. Text
// that does not parse is an error naming the key, and *out is written only after a successful
// parse.
Status ReadTime(const json::FieldReader& r, std::string_view key, Timestamp* out) {
  std::string text;
  if (Status st = r.String(key, &text); !st.ok()) return st;
  if (text.empty()) return Status::Ok();
  auto t = Timestamp::Parse(text);
  if (!t) return Error(fmt::format("invalid time in \"{}\": {}", key, text));
  *out = *t;
  return Status::Ok();
}

// A list of strings under `key`; absent or null leaves `out` as it was.
Status ReadLines(const json::Value& v, const char* key, std::vector<std::string>* out) {
  if (!v.is_object()) return Status::Ok();
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return Status::Ok();
  if (!it->is_array()) return Error(fmt::format("\"{}\" is not a list", key));
  // Collected aside first, so a bad entry halfway leaves `out` untouched: ["a", 3] fails without
  // storing "a". An empty list differs from an absent one: it replaces what `out` held with
  // nothing.
  std::vector<std::string> lines;
  for (const auto& line : *it) {
    if (!line.is_string()) return Error(fmt::format("\"{}\" holds a non-string", key));
    lines.push_back(line.get<std::string>());
  }
  *out = std::move(lines);
  return Status::Ok();
}

// The agent's last word on a node, where a node record has it.
void WriteNodeReport(json::Value& v, const std::optional<int64_t>& exitCode,
                     const std::vector<std::string>& lastLines, const Timestamp& lastSeen) {
  // Asks whether there is a code, not what it is: an exit status of 0 is written as 0, and only an
  // unset one leaves the key out.
  if (exitCode) v["exit_code"] = *exitCode;
  if (!lastLines.empty()) v["last_lines"] = lastLines;
  if (!lastSeen.IsZero()) v["last_seen"] = lastSeen.RFC3339Nano();
}

Status ReadNodeReport(const json::Value& v, const json::FieldReader& r,
                      std::optional<int64_t>* exitCode, std::vector<std::string>* lastLines,
                      Timestamp* lastSeen) {
  // The braced list is built in full before the first pass of the loop, so all three reads run, in
  // order, even when the first fails; the loop then returns the earliest failure. With both
  // "exit_code" and "last_seen" malformed, the caller hears of "exit_code". The decoders below use
  // the same pattern, which works because they fill a local record that is dropped on an error.
  for (Status st : {r.Int64("exit_code", exitCode), ReadLines(v, "last_lines", lastLines),
                    ReadTime(r, "last_seen", lastSeen)}) {
    if (!st.ok()) return st;
  }
  return Status::Ok();
}

// Null stands for "nothing there": `v` is no object, the key is missing, or its value is null.
// That is what lets an encoder write null for an absent stack and the decoder read it back as
// none. The pointer leads into `v`, so it may be used only while `v` lives unchanged.
const json::Value* Member(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return nullptr;
  return &*it;
}

// A list of records under `key`; missing or null is an empty list.
template <typename Record>
Status ReadList(const json::Value& v, const char* key, std::vector<Record>* out) {
  // Items are appended, so `out` should come in empty. Those decoded before a bad item stay in it,
  // and the callers then give up the whole record. Record needs a static FromJSON that returns a
  // Result of itself.
  const json::Value* list = Member(v, key);
  if (list == nullptr) return Status::Ok();
  if (!list->is_array()) return Error(fmt::format("{}: not a list", key));
  for (const json::Value& item : *list) {
    auto decoded = Record::FromJSON(item);
    if (!decoded.ok()) return Error::Wrap(key, decoded.error());
    out->push_back(std::move(decoded).value());
  }
  return Status::Ok();
}

// A zero time means "not set". With the key left out, ReadTime leaves the field zero again, so the
// round trip keeps the meaning.
void WriteTimeIfSet(json::Value& v, const char* key, const Timestamp& t) {
  if (!t.IsZero()) v[key] = t.RFC3339Nano();
}

// A stack's runs, into the record that holds them.
void WriteFlowerRuns(json::Value& v, const FlowerRuns& runs) {
  // An empty list is still written once a listing has been read: "flower_runs": [] says the stack
  // has no runs, while a missing key says nobody has looked yet. Runs without an Updated time are
  // written too, so none are lost.
  if (!runs.Updated.IsZero() || !runs.Runs.empty()) {
    json::Value list = json::Value::array();
    for (const FlowerRun& run : runs.Runs) list.push_back(run.ToJSON());
    v["flower_runs"] = std::move(list);
  }
  WriteTimeIfSet(v, "flower_runs_updated", runs.Updated);
  if (!runs.Error.empty()) v["flower_runs_error"] = runs.Error;
}

// Needs both views of the same object: `r` for the plain fields, `v` for the list. The three keys
// lie flat among those of the record that holds the runs, so that record must not use them for
// anything else.
Status ReadFlowerRuns(const json::Value& v, const json::FieldReader& r, FlowerRuns* out) {
  for (Status st : {ReadTime(r, "flower_runs_updated", &out->Updated),
                    r.String("flower_runs_error", &out->Error)}) {
    if (!st.ok()) return st;
  }
  // The time and the error are already stored by now, so a record without a list still tells why
  // the last look failed.
  const json::Value* list = Member(v, "flower_runs");
  if (list == nullptr) return Status::Ok();
  if (!list->is_array()) return Error("flower_runs: not a list");
  for (const json::Value& item : *list) {
    auto run = FlowerRun::FromJSON(item);
    if (!run.ok()) return Error::Wrap("flower_runs", run.error());
    out->Runs.push_back(std::move(run).value());
  }
  return Status::Ok();
}

}  // namespace

json::Value FlowerServerNode::ToJSON() const {
  json::Value v = json::Value::object();
  v["node_id"] = NodeID;
  v["hostname"] = Hostname;
  v["ip"] = IP;
  v["server_app_io_api_port"] = ServerAppIOAPIPort;
  v["fleet_api_port"] = FleetAPIPort;
  v["control_api_port"] = ControlAPIPort;
  v["status"] = Status;
  // Written even when zero, unlike "last_seen", so a reader finds the key in every server node.
  v["started_at"] = StartedAt.RFC3339Nano();
  WriteNodeReport(v, ExitCode, LastLines, LastSeen);
  return v;
}

Result<FlowerServerNode> FlowerServerNode::FromJSON(const json::Value& v) {
  auto r = json::FieldReader::Of(v);
  if (!r.ok()) return r.error();
  FlowerServerNode n;
  // The type is spelled in full because inside this class plain Status is the string field, which
  // hides it. The other records with a Status field do the same.
  for (::corvane::Status st :
       {r->String("node_id", &n.NodeID), r->String("hostname", &n.Hostname), r->String("ip", &n.IP),

        r->Int64("server_app_io_api_port", &n.ServerAppIOAPIPort),
        r->Int64("fleet_api_port", &n.FleetAPIPort),
        r->Int64("control_api_port", &n.ControlAPIPort), r->String("status", &n.Status),
        ReadTime(r.value(), "started_at", &n.StartedAt),
        ReadNodeReport(v, r.value(), &n.ExitCode, &n.LastLines, &n.LastSeen)}) {
    if (!st.ok()) return st.error();
  }
  return n;
}

json::Value FlowerClientNode::ToJSON() const {
  json::Value v = json::Value::object();
  v["node_id"] = NodeID;
  v["hostname"] = Hostname;
  v["ip"] = IP;
  v["status"] = Status;
  v["started_at"] = StartedAt.RFC3339Nano();
  // Shares its keys with the server node through one helper, so both kinds of node report an ended
  // process alike.
  WriteNodeReport(v, ExitCode, LastLines, LastSeen);
  if (!JobID.empty()) v["job_id"] = JobID;
  return v;
}

// Goes from the strongest claim on `host` to the weakest: the server node, a client of the stack's
// own job, a client of an added job. For a stack of job 42 and a client of job 77 on "n3", "n3"
// gives 77; with a client of the stack's own job there as well, it gives 42. The entries of
// ClientNodes are dereferenced unchecked, so none may be null.
std::string NodeLogJob(const FlowerStackState& state, const std::string& host) {
  if (state.ServerNode && state.ServerNode->Hostname == host) return state.JobID;
  std::string added;
  for (const auto& [id, client] : state.ClientNodes) {
    if (client->Hostname != host) continue;
    // An empty JobID marks a node of the stack's own job, which wins at once, whatever added node
    // was seen before it.
    if (client->JobID.empty()) return state.JobID;
    // No return here, since a later entry may still be a node of the stack's own job. Of several
    // added nodes on the host, the last in the order of the map's ids counts.
    added = client->JobID;
  }
  // A host that matches no node also gets the stack's own job, so the answer is empty only when
  // the stack has no job id.
  return added.empty() ? state.JobID : added;
}

json::Value AddedJob::ToJSON() const {
  json::Value v = json::Value::object();
  v["job_id"] = JobID;
  if (!SlurmState.empty()) v["slurm_state"] = SlurmState;
  if (!SlurmReason.empty()) v["slurm_reason"] = SlurmReason;
  if (!SlurmNodes.empty()) v["slurm_nodes"] = SlurmNodes;
  WriteTimeIfSet(v, "submit_time", SubmitTime);
  return v;
}

Result<AddedJob> AddedJob::FromJSON(const json::Value& v) {
  auto r = json::FieldReader::Of(v);
  if (!r.ok()) return r.error();
  AddedJob j;
  for (Status st :
       {r->String("job_id", &j.JobID), r->String("slurm_state", &j.SlurmState),
        r->String("slurm_reason", &j.SlurmReason), r->String("slurm_nodes", &j.SlurmNodes),
        ReadTime(r.value(), "submit_time", &j.SubmitTime)}) {
    if (!st.ok()) return st.error();
  }
  // The id is what tells one added job from another, so an entry without it is refused. Through
  // ReadList that fails the decoding of the whole stack, not just of this entry.
  if (j.JobID.empty()) return Error("added job without job_id");
  return j;
}

json::Value ScaleRequest::ToJSON() const {
  json::Value v{{"delta", Delta}};
  // The options go into the same object as "delta", not into one of their own. Options.NumNodes is
  // not written here, as SpinRequest::ToJSON adds that key itself.
  EncodeSpinOptions(Options, v);
  return v;
}

Result<ScaleRequest> ScaleRequest::FromJSON(const json::Value& v) {
  auto r = json::FieldReader::Of(v);
  if (!r.ok()) return r.error();
  ScaleRequest req;
  if (Status st = r->Int64("delta", &req.Delta); !st.ok()) return st.error();
  // Shared with SpinRequest::FromJSON, so an option added there can be given when scaling as well.
  if (Status st = DecodeSpinOptions(r.value(), req.Options); !st.ok()) return st.error();
  return req;
}

bool IsStackName(std::string_view name) {
  // The length is counted in bytes, which equals characters because only ASCII passes below: 32
  // are accepted, 33 are not.
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    // Compared by range rather than with the <cctype> functions, whose answer depends on the
    // locale. "run-2" passes; "Run", "a_b" and "a/b" do not.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

json::Value FlowerStackState::ToJSON() const {
  json::Value v = json::Value::object();
  v["job_id"] = JobID;
  v["status"] = Status;
  v["num_nodes"] = NumNodes;
  // A stack whose server has not registered has no "server_node" key, while "client_nodes" is
  // written even when empty.
  if (ServerNode) v["server_node"] = ServerNode->ToJSON();
  json::Value clients = json::Value::object();
  for (const auto& [id, node] : ClientNodes) clients[id] = node->ToJSON();  // std::map: sorted
  v["client_nodes"] = clients;
  // Both times are written even when zero, so a reader cannot take the presence of
  // "completion_time" as a sign that the stack is complete.
  v["start_time"] = StartTime.RFC3339Nano();
  v["completion_time"] = CompletionTime.RFC3339Nano();
  v["expected_nodes"] = ExpectedNodes;
  v["completed_nodes"] = CompletedNodes;
  if (!SlurmState.empty()) v["slurm_state"] = SlurmState;
  if (!SlurmReason.empty()) v["slurm_reason"] = SlurmReason;
  if (!SlurmNodes.empty()) v["slurm_nodes"] = SlurmNodes;
  if (!SlurmEndTime.IsZero()) v["slurm_end_time"] = SlurmEndTime.RFC3339Nano();
  if (Requeues != 0) v["requeues"] = Requeues;
  if (Request) v["request"] = Request->ToJSON();
  // Writes whatever Runs holds, for the state file as well as for a reply. Whoever saves a state
  // must therefore leave Runs empty to keep the runs out of the file.
  WriteFlowerRuns(v, Runs);
  if (!Name.empty()) v["name"] = Name;
  if (ProxyPort != 0) v["proxy_port"] = ProxyPort;
  if (!Added.empty()) {
    json::Value added = json::Value::array();
    for (const AddedJob& job : Added) added.push_back(job.ToJSON());
    v["added_jobs"] = added;
  }
  return v;
}

json::Value FlowerRun::ToJSON() const {
  json::Value v = json::Value::object();
  v["run_id"] = RunID;
  v["fab_id"] = FabID;
  v["fab_version"] = FabVersion;
  v["status"] = Status;
  if (!Details.empty()) v["details"] = Details;
  // Written even when 0, so a run that has not started running shows 0 seconds rather than no
  // value.
  v["elapsed_seconds"] = ElapsedSeconds;
  WriteTimeIfSet(v, "pending_at", PendingAt);
  WriteTimeIfSet(v, "starting_at", StartingAt);
  WriteTimeIfSet(v, "running_at", RunningAt);
  WriteTimeIfSet(v, "finished_at", FinishedAt);
  return v;
}

// The status is taken as it comes and not checked against a list, so a new word from Flower passes
// through unchanged.
Result<FlowerRun> FlowerRun::FromJSON(const json::Value& v) {
  auto r = json::FieldReader::Of(v);
  if (!r.ok()) return r.error();
  FlowerRun run;
  for (::corvane::Status st :
       {r->String("run_id", &run.RunID), r->String("fab_id", &run.FabID),
        r->String("fab_version", &run.FabVersion), r->String("status", &run.Status),
        r->String("details", &run.Details), r->Int64("elapsed_seconds", &run.ElapsedSeconds),
        ReadTime(r.value(), "pending_at", &run.PendingAt),
        ReadTime(r.value(), "starting_at", &run.StartingAt),
        ReadTime(r.value(), "running_at", &run.RunningAt),
        ReadTime(r.value(), "finished_at", &run.FinishedAt)}) {
    if (!st.ok()) return st.error();
  }
  return run;
}

Result<FlowerClientNode> FlowerClientNode::FromJSON(const json::Value& v) {
  auto r = json::FieldReader::Of(v);
  if (!r.ok()) return r.error();
  FlowerClientNode n;
  // A node without "job_id" keeps an empty JobID, which NodeLogJob reads as a node of the stack's
  // own job.
  for (::corvane::Status st :
       {r->String("node_id", &n.NodeID), r->String("hostname", &n.Hostname), r->String("ip", &n.IP),

        r->String("status", &n.Status), ReadTime(r.value(), "started_at", &n.StartedAt),
        ReadNodeReport(v, r.value(), &n.ExitCode, &n.LastLines, &n.LastSeen),
        r->String("job_id", &n.JobID)}) {
    if (!st.ok()) return st.error();
  }
  return n;
}

Result<FlowerStackState> FlowerStackState::FromJSON(const json::Value& v) {
  auto r = json::FieldReader::Of(v);
  if (!r.ok()) return r.error();
  FlowerStackState s;
  // An empty "job_id" is no error here, as the replies decode through this method too;
  // StackRecord::FromJSON adds that check for the state file.
  for (::corvane::Status st :
       {r->String("name", &s.Name), r->Int64("proxy_port", &s.ProxyPort),
        r->String("job_id", &s.JobID), r->String("status", &s.Status),
        r->Int64("num_nodes", &s.NumNodes), ReadTime(r.value(), "start_time", &s.StartTime),
        ReadTime(r.value(), "completion_time", &s.CompletionTime),
        r->Int64("expected_nodes", &s.ExpectedNodes),
        r->Int64("completed_nodes", &s.CompletedNodes), r->String("slurm_state", &s.SlurmState),
        r->String("slurm_reason", &s.SlurmReason), r->String("slurm_nodes", &s.SlurmNodes),
        ReadTime(r.value(), "slurm_end_time", &s.SlurmEndTime),
        r->Int64("requeues", &s.Requeues)}) {
    if (!st.ok()) return st.error();
  }
  if (const json::Value* server = Member(v, "server_node")) {
    auto node = FlowerServerNode::FromJSON(*server);
    if (!node.ok()) return Error::Wrap("server_node", node.error());
    // Nodes are held as shared pointers to const, so copies of a state share them. To change a
    // node, put a new one in its place; altering it where it stands would show in every copy.
    s.ServerNode = std::make_shared<const FlowerServerNode>(std::move(node).value());
  }
  if (const json::Value* clients = Member(v, "client_nodes")) {
    if (!clients->is_object()) return Error("client_nodes: not an object");
    // The member's key becomes the map's key as it is; it is not compared with the "node_id"
    // inside the record.
    for (const auto& [id, c] : clients->items()) {
      auto node = FlowerClientNode::FromJSON(c);
      if (!node.ok()) return Error::Wrap("client_nodes", node.error());
      s.ClientNodes[id] = std::make_shared<const FlowerClientNode>(std::move(node).value());
    }
  }
  // Request stays unset when the key is missing, which keeps "not known" apart from a request
  // whose fields are all defaults.
  if (const json::Value* request = Member(v, "request")) {
    auto req = SpinRequest::FromJSON(*request);
    if (!req.ok()) return Error::Wrap("request", req.error());
    s.Request = std::move(req).value();
  }
  if (::corvane::Status st = ReadFlowerRuns(v, r.value(), &s.Runs); !st.ok()) return st.error();
  if (::corvane::Status st = ReadList(v, "added_jobs", &s.Added); !st.ok()) return st.error();
  return s;
}

json::Value LastStack::ToJSON() const {
  json::Value v = json::Value::object();
  v["job_id"] = JobID;
  v["state"] = State;
  if (!Reason.empty()) v["reason"] = Reason;
  if (!ExitCode.empty()) v["exit_code"] = ExitCode;
  // Written even when zero, while the reason and exit code are left out when SLURM gave none.
  v["end_time"] = EndTime.RFC3339Nano();
  WriteFlowerRuns(v, Runs);
  if (!Name.empty()) v["name"] = Name;
  return v;
}

Result<LastStack> LastStack::FromJSON(const json::Value& v) {
  auto r = json::FieldReader::Of(v);
  if (!r.ok()) return r.error();
  LastStack l;
  // ReadFlowerRuns fits in the list because it returns a Status like the field readers. Coming
  // last, its error shows only when the plain fields were fine.
  for (Status st :
       {r->String("name", &l.Name), r->String("job_id", &l.JobID), r->String("state", &l.State),
        r->String("reason", &l.Reason), r->String("exit_code", &l.ExitCode),
        ReadTime(r.value(), "end_time", &l.EndTime), ReadFlowerRuns(v, r.value(), &l.Runs)}) {
    if (!st.ok()) return st.error();
  }
  return l;
}

json::Value StackRecord::ToJSON() const {
  json::Value v = json::Value::object();
  v["name"] = Name;
  // Null rather than a missing key, so a reader sees that there is no live stack. FromJSON treats
  // both alike.
  v["stack"] = Stack ? Stack->ToJSON() : json::Value(nullptr);
  v["last_stack"] = Last ? Last->ToJSON() : json::Value(nullptr);
  if (!CredentialFile.empty()) v["job_credential_file"] = CredentialFile;
  return v;
}

Result<StackRecord> StackRecord::FromJSON(const json::Value& v) {
  auto r = json::FieldReader::Of(v);
  if (!r.ok()) return r.error();
  StackRecord rec;
  // Set before the read, so a record that gives no name, as in a version 1 file, belongs to the
  // default stack. Left empty, it would fail the check below.
  rec.Name = kDefaultStackName;
  if (Status st = r->String("name", &rec.Name); !st.ok()) return st.error();
  if (!IsStackName(rec.Name)) return Error("name: not a stack name");
  if (const json::Value* stack = Member(v, "stack")) {
    auto s = FlowerStackState::FromJSON(*stack);
    if (!s.ok()) return Error::Wrap("stack", s.error());
    // A live stack is tied to its SLURM job, so a saved one without an id is refused rather than
    // restored as a stack with no job.
    if (s->JobID.empty()) return Error("stack: no job_id");
    rec.Stack = std::move(s).value();
    // The record's name wins over the one inside the stack: a record "a" holding a stack named "b"
    // gives a stack named "a". Only the record's name has been through IsStackName, and stacks
    // saved without a name get theirs here. The same goes for the last stack below.
    rec.Stack->Name = rec.Name;
  }
  if (const json::Value* last = Member(v, "last_stack")) {
    auto l = LastStack::FromJSON(*last);
    if (!l.ok()) return Error::Wrap("last_stack", l.error());
    rec.Last = std::move(l).value();
    rec.Last->Name = rec.Name;
  }
  if (Status st = r->String("job_credential_file", &rec.CredentialFile); !st.ok()) {
    return st.error();
  }
  return rec;
}

json::Value StackFile::ToJSON() const {
  json::Value v = json::Value::object();
  // Always the current version, whatever was read, so a version 1 file turns into the new form the
  // next time it is saved.
  v["version"] = kVersion;
  json::Value list = json::Value::array();
  for (const StackRecord& rec : Stacks) list.push_back(rec.ToJSON());
  v["stacks"] = std::move(list);
  return v;
}

Result<StackFile> StackFile::FromJSON(const json::Value& v) {
  auto r = json::FieldReader::Of(v);
  if (!r.ok()) return r.error();
  // Stays 0 when the file gives no version. That is neither 1 nor kVersion, so such a file is
  // refused.
  int64_t version = 0;
  if (Status st = r->Int64("version", &version); !st.ok()) return st.error();
  StackFile f;
  // Version 1 held one unnamed stack at the top level: the default one.
  if (version == 1) {
    // The whole file serves as the record: its top level has the same "stack" and "last_stack"
    // keys that a list entry has now. For {"version": 1, "stack": {...}} the result is one record
    // named "default". StackRecord::FromJSON must go on accepting a record without a name for this
    // to work.
    auto rec = StackRecord::FromJSON(v);
    if (!rec.ok()) return rec.error();
    // An old file with neither a live nor a last stack gives an empty list instead of a "default"
    // record with nothing in it.
    if (rec->Stack || rec->Last) f.Stacks.push_back(std::move(rec).value());
    return f;
  }
  // When kVersion is raised, the version it replaces needs a branch of its own above, or the files
  // already saved end up here.
  if (version != kVersion) return Error(fmt::format("unsupported version {}", version));
  const json::Value* list = Member(v, "stacks");
  if (list == nullptr) return f;
  if (!list->is_array()) return Error("stacks: not a list");
  for (const json::Value& item : *list) {
    auto rec = StackRecord::FromJSON(item);
    if (!rec.ok()) return Error::Wrap("stacks", rec.error());
    // A name may stand for one record only, so a second "default" fails the whole file instead of
    // one silently replacing the other. The names compared are those after defaulting: an entry
    // without a name and one named "default" clash.
    for (const StackRecord& seen : f.Stacks) {
      if (seen.Name == rec->Name) return Error(fmt::format("stacks: {} twice", rec->Name));
    }
    f.Stacks.push_back(std::move(rec).value());
  }
  return f;
}

json::Value StackRequest::ToJSON() const {
  // Name and options share one flat object, so "name" must never become the key of a spin option.
  json::Value v = Spin.ToJSON();
  v["name"] = Name;
  return v;
}

Result<StackRequest> StackRequest::FromJSON(const json::Value& v) {
  // The same object is decoded twice, once for the spin fields and once for the name, and each
  // pass ignores the keys of the other.
  auto spin = SpinRequest::FromJSON(v);
  if (!spin.ok()) return spin.error();
  auto r = json::FieldReader::Of(v);
  if (!r.ok()) return r.error();
  StackRequest req;
  req.Spin = std::move(spin).value();
  if (Status st = r->String("name", &req.Name); !st.ok()) return st.error();
  return req;
}

json::Value StacksReply::ToJSON() const {
  json::Value stacks = json::Value::array();
  // Both lists are written even when empty, so a client can walk them without asking whether they
  // are there.
  for (const FlowerStackState& s : Stacks) stacks.push_back(s.ToJSON());
  json::Value ended = json::Value::array();
  for (const LastStack& l : Ended) ended.push_back(l.ToJSON());
  return json::Value{{"stacks", std::move(stacks)}, {"ended", std::move(ended)}};
}

Result<StacksReply> StacksReply::FromJSON(const json::Value& v) {
  StacksReply reply;
  // No FieldReader is opened here, so a value that is not an object gives an empty reply instead
  // of an error: Member finds nothing in it.
  if (Status st = ReadList(v, "stacks", &reply.Stacks); !st.ok()) return st.error();
  if (Status st = ReadList(v, "ended", &reply.Ended); !st.ok()) return st.error();
  return reply;
}

json::Value SpinRequest::ToJSON() const {
  json::Value v = json::Value::object();
  v["num_nodes"] = NumNodes;
  // Only the node count is handled by this class itself; the options go through the helpers that
  // ScaleRequest uses too. An option therefore belongs in those helpers, and a key that makes no
  // sense for scaling belongs here.
  EncodeSpinOptions(*this, v);
  return v;
}

Result<SpinRequest> SpinRequest::FromJSON(const json::Value& v) {
  auto r = json::FieldReader::Of(v);
  if (!r.ok()) return r.error();
  SpinRequest req;
  if (Status st = r->Int64("num_nodes", &req.NumNodes); !st.ok()) return st.error();
  if (Status st = DecodeSpinOptions(r.value(), req); !st.ok()) return st.error();
  return req;
}

json::Value SpinResponse::ToJSON() const {
  json::Value v = json::Value::object();
  v["success"] = Success;
  if (!JobID.empty()) v["job_id"] = JobID;
  v["message"] = Message;
  // State and Last are left out when unset, where StackRecord writes null. The decoder reads
  // either form.
  if (State) v["state"] = State->ToJSON();
  if (Last) v["last_stack"] = Last->ToJSON();
  return v;
}

Result<SpinResponse> SpinResponse::FromJSON(const json::Value& v) {
  auto r = json::FieldReader::Of(v);
  if (!r.ok()) return r.error();
  SpinResponse s;
  for (Status st : {r->Bool("success", &s.Success), r->String("job_id", &s.JobID),
                    r->String("message", &s.Message)}) {
    if (!st.ok()) return st.error();
  }
  if (const json::Value* state = Member(v, "state")) {
    auto decoded = FlowerStackState::FromJSON(*state);
    if (!decoded.ok()) return Error::Wrap("state", decoded.error());
    s.State = std::move(decoded).value();
  }
  if (const json::Value* last = Member(v, "last_stack")) {
    auto decoded = LastStack::FromJSON(*last);
    if (!decoded.ok()) return Error::Wrap("last_stack", decoded.error());
    s.Last = std::move(decoded).value();
  }
  return s;
}

json::Value HealthReply::ToJSON() const {
  // RFC3339 drops the fraction that RFC3339Nano keeps, so a decoded reply may be up to a second
  // behind the time that was encoded.
  return json::Value{{"status", Status}, {"timestamp", Time.RFC3339()}};
}

Result<HealthReply> HealthReply::FromJSON(const json::Value& v) {
  auto r = json::FieldReader::Of(v);
  if (!r.ok()) return r.error();
  HealthReply h;
  for (::corvane::Status st :
       {r->String("status", &h.Status), ReadTime(r.value(), "timestamp", &h.Time)}) {
    if (!st.ok()) return st.error();
  }
  return h;
}

// An unset text and an empty one differ: a tool that ran and printed nothing gives "jobs": "", one
// that failed gives no "jobs" key.
json::Value SlurmInfo::ToJSON() const {
  json::Value v = json::Value::object();
  // In the order of their keys, as the reply has always listed them.
  if (CurrentJobDetail) v["current_job_detail"] = *CurrentJobDetail;
  if (Jobs) v["jobs"] = *Jobs;
  if (Nodes) v["nodes"] = *Nodes;
  if (User) v["user"] = *User;
  return v;
}

Result<SlurmInfo> SlurmInfo::FromJSON(const json::Value& v) {
  auto r = json::FieldReader::Of(v);
  if (!r.ok()) return r.error();
  SlurmInfo i;
  for (Status st :
       {r->String("current_job_detail", &i.CurrentJobDetail), r->String("jobs", &i.Jobs),
        r->String("nodes", &i.Nodes), r->String("user", &i.User)}) {
    if (!st.ok()) return st.error();
  }
  return i;
}

json::Value MonitoringReply::ToJSON() const {
  json::Value v = json::Value::object();
  v["timestamp"] = Time.RFC3339();
  // The default stack stands here on its own and, when live, again in the list below, so a reader
  // of either key is served.
  v["flower_stack"] = FlowerStack ? FlowerStack->ToJSON() : json::Value(nullptr);
  json::Value stacks = json::Value::array();
  for (const FlowerStackState& s : FlowerStacks) stacks.push_back(s.ToJSON());
  v["flower_stacks"] = std::move(stacks);
  v["slurm_info"] = Slurm.ToJSON();
  return v;
}

Result<MonitoringReply> MonitoringReply::FromJSON(const json::Value& v) {
  auto r = json::FieldReader::Of(v);
  if (!r.ok()) return r.error();
  MonitoringReply m;
  if (Status st = ReadTime(r.value(), "timestamp", &m.Time); !st.ok()) return st.error();
  // Null and a missing key both leave FlowerStack unset, so having no default stack is not an
  // error.
  if (const json::Value* stack = Member(v, "flower_stack")) {
    auto decoded = FlowerStackState::FromJSON(*stack);
    if (!decoded.ok()) return Error::Wrap("flower_stack", decoded.error());
    m.FlowerStack = std::move(decoded).value();
  }
  if (Status st = ReadList(v, "flower_stacks", &m.FlowerStacks); !st.ok()) return st.error();
  if (const json::Value* info = Member(v, "slurm_info")) {
    auto decoded = SlurmInfo::FromJSON(*info);
    if (!decoded.ok()) return Error::Wrap("slurm_info", decoded.error());
    m.Slurm = std::move(decoded).value();
  }
  return m;
}

json::Value ServerRegisterRequest::ToJSON() const {
  json::Value v{{"ip", IP},
                {"server_app_io_api_port", ServerAppIOAPIPort},
                {"fleet_api_port", FleetAPIPort},
                {"control_api_port", ControlAPIPort}};
  // The ports are sent even when 0, but an empty host name is not sent at all.
  if (!Hostname.empty()) v["hostname"] = Hostname;
  return v;
}

Result<ServerRegisterRequest> ServerRegisterRequest::FromJSON(const json::Value& v) {
  auto r = json::FieldReader::Of(v);
  if (!r.ok()) return r.error();
  ServerRegisterRequest req;
  for (Status st :
       {r->String("ip", &req.IP), r->Int64("server_app_io_api_port", &req.ServerAppIOAPIPort),
        r->Int64("fleet_api_port", &req.FleetAPIPort),
        r->Int64("control_api_port", &req.ControlAPIPort), r->String("hostname", &req.Hostname)}) {
    if (!st.ok()) return st.error();
  }
  return req;
}

json::Value ClientRegisterRequest::ToJSON() const {
  json::Value v{{"ip", IP}};
  if (!Hostname.empty()) v["hostname"] = Hostname;
  // Sent only by an added SuperNode. The server can tell by the missing key that the node belongs
  // to the stack's own job.
  if (!JobID.empty()) v["job_id"] = JobID;
  return v;
}

Result<ClientRegisterRequest> ClientRegisterRequest::FromJSON(const json::Value& v) {
  auto r = json::FieldReader::Of(v);
  if (!r.ok()) return r.error();
  ClientRegisterRequest req;
  for (Status st : {r->String("ip", &req.IP), r->String("hostname", &req.Hostname),
                    r->String("job_id", &req.JobID)}) {
    if (!st.ok()) return st.error();
  }
  return req;
}

json::Value NodeHeartbeat::ToJSON() const {
  json::Value v{{"role", Role}, {"ip", IP}, {"hostname", Hostname}, {"state", State}};
  // The same keys as in WriteNodeReport, but without "last_seen", which a heartbeat does not
  // carry. A rename has to be made in both places.
  if (ExitCode) v["exit_code"] = *ExitCode;
  if (!LastLines.empty()) v["last_lines"] = LastLines;
  if (!JobID.empty()) v["job_id"] = JobID;
  return v;
}

Result<NodeHeartbeat> NodeHeartbeat::FromJSON(const json::Value& v) {
  auto r = json::FieldReader::Of(v);
  if (!r.ok()) return r.error();
  NodeHeartbeat h;
  // Role and state are read as plain text; words other than those listed at the struct are not
  // refused here.
  for (Status st :
       {r->String("role", &h.Role), r->String("ip", &h.IP), r->String("hostname", &h.Hostname),
        r->String("state", &h.State), r->Int64("exit_code", &h.ExitCode),
        ReadLines(v, "last_lines", &h.LastLines), r->String("job_id", &h.JobID)}) {
    if (!st.ok()) return st.error();
  }
  return h;
}

json::Value RegisteredBody::ToJSON() const { return json::Value{{"status", Status}}; }

Result<RegisteredBody> RegisteredBody::FromJSON(const json::Value& v) {
  auto r = json::FieldReader::Of(v);
  if (!r.ok()) return r.error();
  RegisteredBody b;
  if (::corvane::Status st = r->String("status", &b.Status); !st.ok()) return st.error();
  return b;
}

json::Value ErrorBody::ToJSON() const { return json::Value{{"error", Error}}; }

Result<ErrorBody> ErrorBody::FromJSON(const json::Value& v) {
  auto r = json::FieldReader::Of(v);
  if (!r.ok()) return r.error();
  ErrorBody b;
  if (Status st = r->String("error", &b.Error); !st.ok()) return st.error();
  return b;
}

// The text comes from the default of RegisteredBody::Status, so changing that default changes this
// reply.
json::Value RegisteredReply() { return RegisteredBody{}.ToJSON(); }

// Goes through ErrorBody so that what is sent has the very key that ErrorBody::FromJSON looks for.
json::Value ErrorReply(const std::string& text) { return ErrorBody{text}.ToJSON(); }

}  // namespace corvane::api
