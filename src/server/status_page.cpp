// GET /: the status page. One static file, the same for everyone: it holds
// no data and no token. The page asks for the API token once, keeps it in
// the tab's session storage and calls the same API as the CLI with it.
#include "server/status_page.h"

namespace corvane::server {
namespace {

// Every value from the server is put in with textContent, never as markup.
constexpr const char* kPage = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Corvane</title>
<style>
  :root { --fg: #1d2330; --muted: #5b6475; --line: #dde1e8; --bg: #f6f7f9; --card: #fff;
          --ok: #1a7f37; --warn: #9a6700; --bad: #cf222e; --info: #0969da; }
  * { box-sizing: border-box; }
  body { margin: 0; font: 14px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif;
         color: var(--fg); background: var(--bg); }
  header { display: flex; align-items: center; gap: 12px; padding: 12px 20px;
           background: var(--card); border-bottom: 1px solid var(--line); }
  header h1 { font-size: 18px; margin: 0; }
  header .spacer { flex: 1; }
  main { max-width: 1100px; margin: 0 auto; padding: 20px; display: grid; gap: 16px; }
  section { background: var(--card); border: 1px solid var(--line); border-radius: 8px;
            padding: 14px 18px; }
  section h2 { font-size: 15px; margin: 0 0 10px; }
  .badge { display: inline-block; padding: 2px 10px; border-radius: 999px; font-weight: 600;
           font-size: 13px; color: #fff; background: var(--muted); }
  .badge.running, .badge.ready { background: var(--ok); }
  .badge.pending, .badge.starting { background: var(--warn); }
  .badge.ended, .badge.lost, .badge.exited, .badge.degraded, .badge.error { background: var(--bad); }
  .badge.finishedcompleted { background: var(--ok); }
  .badge.finishedfailed { background: var(--bad); }
  .badge.finishedstopped { background: var(--warn); }
  .cause { margin-top: 6px; color: var(--muted); }
  table { border-collapse: collapse; width: 100%; }
  th, td { text-align: left; padding: 5px 8px; border-bottom: 1px solid var(--line);
           vertical-align: top; }
  th { color: var(--muted); font-weight: 500; width: 11em; }
  thead th { width: auto; }
  pre { margin: 0; padding: 10px; background: #0d1117; color: #e6edf3; border-radius: 6px;
        overflow: auto; max-height: 360px; font: 12px/1.4 ui-monospace, monospace;
        white-space: pre-wrap; word-break: break-all; }
  code { font: 12px ui-monospace, monospace; background: var(--bg); padding: 1px 4px;
         border-radius: 4px; }
  form.inline { display: flex; flex-wrap: wrap; gap: 10px; align-items: end; }
  label { display: grid; gap: 2px; font-size: 12px; color: var(--muted); }
  input[type=text], input[type=number], input[type=password] {
    font: inherit; padding: 5px 8px; border: 1px solid var(--line); border-radius: 6px; }
  input[type=number] { width: 6em; }
  button { font: inherit; padding: 6px 14px; border-radius: 6px; border: 1px solid var(--line);
           background: var(--card); cursor: pointer; }
  button.primary { background: var(--info); border-color: var(--info); color: #fff; }
  button.danger { background: var(--bad); border-color: var(--bad); color: #fff; }
  button:disabled { opacity: .45; cursor: not-allowed; }
  .muted { color: var(--muted); }
  .hidden { display: none; }
  #error { color: var(--bad); }
</style>
</head>
<body>
<header>
  <h1>Corvane</h1>
  <span id="overall" class="badge">…</span>
  <span class="spacer"></span>
  <span id="updated" class="muted"></span>
  <button id="forget" type="button" class="hidden">Forget token</button>
</header>
<main>
  <section id="login" class="hidden">
    <h2>API token</h2>
    <p class="muted">The token is in <code>~/.corvane/config/api_token</code> on the login node.
      It stays in this tab only and is sent as <code>Authorization: Bearer</code>.</p>
    <form id="login-form" class="inline">
      <label>Token <input id="token" type="password" autocomplete="off" required></label>
      <button class="primary" type="submit">Open</button>
    </form>
  </section>
  <p id="error" class="hidden"></p>
  <section id="stack" class="hidden">
    <h2>Stack <span id="stack-state" class="badge"></span></h2>
    <div id="stack-cause" class="cause"></div>
    <table><tbody id="stack-rows"></tbody></table>
  </section>
  <section id="nodes-card" class="hidden">
    <h2>Nodes</h2>
    <table>
      <thead><tr><th>Role</th><th>Node</th><th>Host</th><th>Address</th><th>Status</th><th>Since</th></tr></thead>
      <tbody id="nodes"></tbody>
    </table>
  </section>
  <section id="runs-card" class="hidden">
    <h2><span id="runs-title">Flower runs</span> <span id="runs-updated" class="muted"></span></h2>
    <div id="runs-error" class="cause"></div>
    <table>
      <thead><tr><th>Run</th><th>App</th><th>Status</th><th>Elapsed</th><th>Details</th></tr></thead>
      <tbody id="runs"></tbody>
    </table>
  </section>
  <section id="route-card" class="hidden">
    <h2>Flower</h2>
    <p>On the login node, once: <code>corvane connect</code>. Then run an app through the
      proxy: <code>flwr run . corvane --stream</code>, and see runs with
      <code>flwr ls corvane</code>.</p>
  </section>
  <section id="last" class="hidden">
    <h2>Last stack</h2>
    <table><tbody id="last-rows"></tbody></table>
  </section>
  <section id="log-card" class="hidden">
    <h2>Job output <span class="muted">(last lines)</span>
      <a id="log-all" href="#" class="muted">whole file</a></h2>
    <pre id="log"></pre>
  </section>
  <section id="actions" class="hidden">
    <h2>Actions</h2>
    <form id="spin-form" class="inline">
      <label>Client nodes <input id="f-nodes" type="number" min="1" value="2" required></label>
      <label>Partition <input id="f-partition" type="text" placeholder="default"></label>
      <label>Time limit <input id="f-time" type="text" placeholder="01:00:00"></label>
      <label>Pending timeout <input id="f-pending" type="text" placeholder="10m"></label>
      <label><span><input id="f-exclusive" type="checkbox"> whole nodes</span></label>
      <button class="primary" type="submit">Spin up…</button>
    </form>
    <p><button id="down" class="danger" type="button">Take the stack down…</button></p>
  </section>
</main>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
const KEY = "corvane-token";
let timer = null;

function token() { return sessionStorage.getItem(KEY) || ""; }

async function api(method, path, body) {
  const headers = { "Authorization": "Bearer " + token() };
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const res = await fetch(path, { method, headers, cache: "no-store",
                                  body: body === undefined ? undefined : JSON.stringify(body) });
  if (res.status === 401) { sessionStorage.removeItem(KEY); showLogin("The token was refused."); }
  return res;
}

function show(id, on) { $(id).classList.toggle("hidden", !on); }

function showLogin(message) {
  if (timer) { clearInterval(timer); timer = null; }
  for (const id of ["stack", "nodes-card", "runs-card", "route-card", "last", "log-card", "actions",
                    "forget"]) {
    show(id, false);
  }
  show("login", true);
  setError(message || "");
  setBadge($("overall"), "locked");
}

function setError(text) { $("error").textContent = text; show("error", text !== ""); }

function setBadge(el, state) {
  el.textContent = state;
  el.className = "badge " + String(state).toLowerCase().replace(/[^a-z]/g, "");
}

function rows(tbody, pairs) {
  tbody.replaceChildren();
  for (const [k, v] of pairs) {
    if (v === undefined || v === null || v === "") continue;
    const tr = document.createElement("tr");
    const th = document.createElement("th");
    const td = document.createElement("td");
    th.textContent = k;
    td.textContent = String(v);
    tr.append(th, td);
    tbody.append(tr);
  }
}

function when(t) {
  if (!t || t.startsWith("0001-")) return "";
  const d = new Date(t);
  return isNaN(d) ? t : d.toLocaleString();
}

// "1h02m05s" until SLURM's planned end of the job, "" while unknown.
function timeLeft(t) {
  if (!t || t.startsWith("0001-")) return "";
  const end = new Date(t);
  if (isNaN(end)) return "";
  return duration((end - Date.now()) / 1000);
}

// "45s", "1m05s", "1h02m05s", "2d03h04m", as `corvane status` writes spans of time.
function duration(s) {
  s = Math.max(0, Math.floor(Number(s) || 0));
  const pad = (n) => String(n).padStart(2, "0");
  if (s >= 86400) return Math.floor(s / 86400) + "d" + pad(Math.floor(s % 86400 / 3600)) + "h" +
                         pad(Math.floor(s % 3600 / 60)) + "m";
  if (s >= 3600) return Math.floor(s / 3600) + "h" + pad(Math.floor(s % 3600 / 60)) + "m" +
                        pad(s % 60) + "s";
  return s >= 60 ? Math.floor(s / 60) + "m" + pad(s % 60) + "s" : s + "s";
}

// The last line of Flower's status details that says something: the app's error.
function lastLine(text) {
  return String(text || "").split("\n").map((l) => l.replace(/\x1b\[[0-9;]*[A-Za-z]/g, "").trim())
                           .filter((l) => l !== "").pop() || "";
}

// The newest run, when it failed: "Run 7 finished:failed: <its error>".
function runCause(holder) {
  const run = (holder.flower_runs || [])[0];
  if (!run || run.status !== "finished:failed") return "";
  const line = lastLine(run.details);
  return "Run " + run.run_id + " " + run.status + (line ? ": " + line : "");
}

// Flower's view: the runs of the stack, or of the last one as last seen.
function renderRuns(holder, lastSeen) {
  const runs = Array.isArray(holder.flower_runs) ? holder.flower_runs : null;
  const error = holder.flower_runs_error || "";
  show("runs-card", runs !== null || error !== "");
  $("runs-title").textContent = lastSeen ? "Flower runs, as last seen" : "Flower runs";
  $("runs-updated").textContent = holder.flower_runs_updated ?
                                  "read " + when(holder.flower_runs_updated) : "";
  $("runs-error").textContent = error ? "The last look at them failed: " + error : "";
  const tbody = $("runs");
  tbody.replaceChildren();
  for (const run of runs || []) {
    const tr = document.createElement("tr");
    const app = run.fab_id ? "@" + run.fab_id + (run.fab_version ? "==" + run.fab_version : "") : "";
    for (const text of [run.run_id, app, null, duration(run.elapsed_seconds), lastLine(run.details)]) {
      const td = document.createElement("td");
      if (text === null) {
        const b = document.createElement("span");
        setBadge(b, run.status || "unknown");
        td.append(b);
      } else {
        td.textContent = text;
      }
      tr.append(td);
    }
    tbody.append(tr);
  }
  if (runs !== null && runs.length === 0) {
    const tr = document.createElement("tr");
    const td = document.createElement("td");
    td.colSpan = 5;
    td.className = "muted";
    td.textContent = "No runs yet";
    tr.append(td);
    tbody.append(tr);
  }
}

// Why the stack is where it is, in one line.
function cause(state) {
  if (state.status === "pending" && state.slurm_reason && state.slurm_reason !== "None") {
    return "Waiting in SLURM's queue: " + state.slurm_reason;
  }
  if (state.status === "stopping") {
    return "SLURM signalled the job's end; the agents stopped Flower";
  }
  if (state.status === "requeued") {
    const why = state.slurm_reason && state.slurm_reason !== "None" ? ": " + state.slurm_reason : "";
    return "Back in SLURM's queue (requeue " + state.requeues + ")" + why;
  }
  if (state.status === "degraded") {
    const nodes = [state.server_node, ...Object.values(state.client_nodes || {})];
    for (const n of nodes) {
      if (!n || (n.status !== "exited" && n.status !== "lost")) continue;
      const name = "Node " + (n.hostname || n.node_id);
      if (n.status === "lost") return name + " lost: no heartbeat since " + when(n.last_seen);
      const last = (n.last_lines || []).filter((l) => l.trim()).pop();
      return name + " exited with status " + n.exit_code + (last ? ": " + last : "");
    }
  }
  const failed = runCause(state);
  if (failed) return failed;
  if (state.status !== "running") {
    return state.completed_nodes + " of " + state.expected_nodes + " nodes ready";
  }
  return "";
}

// One node's log in a tab of its own.
async function openNodeLog(host) {
  const res = await api("GET", "/api/logs?node=" + encodeURIComponent(host));
  if (!res.ok) { setError("No log for " + host + " yet"); return; }
  const url = URL.createObjectURL(new Blob([await res.text()], { type: "text/plain" }));
  window.open(url, "_blank", "noopener");
}

function renderStack(body) {
  const state = body.state;
  show("stack", true);
  setBadge($("stack-state"), state.status);
  setBadge($("overall"), state.status);
  $("stack-cause").textContent = cause(state);
  const req = state.request || {};
  const options = Object.entries(req).filter(([k]) => k !== "num_nodes")
                        .map(([k, v]) => k + "=" + v).join(" ");
  rows($("stack-rows"), [
    ["SLURM job", state.job_id],
    ["SLURM state", [state.slurm_state, state.slurm_reason].filter((x) => x && x !== "None")
                                                               .join(", ")],
    ["Allocated", state.slurm_nodes],
    ["Time left", timeLeft(state.slurm_end_time)],
    ["Nodes ready", state.completed_nodes + " / " + state.expected_nodes + " (1 server + " +
                    state.num_nodes + (state.num_nodes === 1 ? " client)" : " clients)")],
    ["Submitted", when(state.start_time)],
    ["Running since", when(state.completion_time)],
    ["Options", options],
    ["Message", body.message],
  ]);
  const nodes = $("nodes");
  nodes.replaceChildren();
  const list = [];
  if (state.server_node) list.push(["server", state.server_node]);
  for (const [id, n] of Object.entries(state.client_nodes || {})) list.push(["client", n, id]);
  for (const [role, n, id] of list) {
    const tr = document.createElement("tr");
    for (const text of [role, id || n.node_id, undefined, n.ip, null, when(n.started_at)]) {
      const td = document.createElement("td");
      if (text === undefined) {
        // The host names the node's log.
        if (n.hostname) {
          const a = document.createElement("a");
          a.href = "#";
          a.textContent = n.hostname;
          a.title = "this node's log";
          a.addEventListener("click", (ev) => { ev.preventDefault(); openNodeLog(n.hostname); });
          td.append(a);
        }
      } else if (text === null) {
        const b = document.createElement("span");
        setBadge(b, n.status || "unknown");
        td.append(b);
      } else {
        td.textContent = text || "";
      }
      tr.append(td);
    }
    nodes.append(tr);
  }
  show("nodes-card", list.length > 0);
  renderRuns(state, false);
  show("route-card", state.status === "running" || state.status === "degraded");
}

function renderLast(last) {
  show("last", !!last);
  if (!last) return;
  rows($("last-rows"), [
    ["SLURM job", last.job_id], ["Ended", when(last.end_time)], ["State", last.state],
    ["Reason", last.reason], ["Exit code", last.exit_code], ["Cause", runCause(last)],
  ]);
  renderRuns(last, true);
}

async function refreshLog() {
  const res = await api("GET", "/api/logs?tail=16384");
  if (!res.ok) { show("log-card", false); return; }
  const pre = $("log");
  const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  pre.textContent = (await res.text()) || "(no output yet)";
  if (atEnd) pre.scrollTop = pre.scrollHeight;
  show("log-card", true);
}

async function refresh() {
  try {
    const res = await api("GET", "/api/spin");
    if (res.status === 401) return;
    const body = await res.json();
    setError("");
    show("login", false);
    show("actions", true);
    show("forget", true);
    if (res.ok && body.state) {
      renderStack(body);
      renderLast(null);
      await refreshLog();
    } else {
      for (const id of ["stack", "nodes-card", "runs-card", "route-card", "log-card"]) {
        show(id, false);
      }
      setBadge($("overall"), body.last_stack ? "ended" : "none");
      renderLast(body.last_stack);
    }
    $("down").disabled = !(res.ok && body.state);
    $("updated").textContent = "updated " + new Date().toLocaleTimeString();
  } catch (e) {
    setError("The control server cannot be reached: " + e.message);
    setBadge($("overall"), "error");
  }
}

function start() {
  if (!token()) { showLogin(""); return; }
  refresh();
  if (!timer) timer = setInterval(refresh, 2000);
}

$("login-form").addEventListener("submit", (ev) => {
  ev.preventDefault();
  sessionStorage.setItem(KEY, $("token").value.trim());
  $("token").value = "";
  start();
});

$("forget").addEventListener("click", () => { sessionStorage.removeItem(KEY); showLogin(""); });

$("spin-form").addEventListener("submit", async (ev) => {
  ev.preventDefault();
  const body = { num_nodes: Number($("f-nodes").value) };
  const text = { partition: "f-partition", time_limit: "f-time", pending_timeout: "f-pending" };
  for (const [k, id] of Object.entries(text)) {
    const v = $(id).value.trim();
    if (v) body[k] = v;
  }
  if ($("f-exclusive").checked) body.exclusive = true;
  if (!confirm("Submit a stack of 1 server + " + body.num_nodes + " client nodes?")) return;
  const res = await api("POST", "/api/spin", body);
  const reply = await res.json().catch(() => ({}));
  setError(res.ok ? "" : (reply.message || ("HTTP " + res.status)));
  refresh();
});

$("down").addEventListener("click", async () => {
  if (!confirm("Cancel the stack's SLURM job? Runs in progress stop.")) return;
  const res = await api("DELETE", "/api/spin");
  const reply = await res.json().catch(() => ({}));
  setError(res.ok ? "" : (reply.message || ("HTTP " + res.status)));
  refresh();
});

$("log-all").addEventListener("click", async (ev) => {
  ev.preventDefault();
  const res = await api("GET", "/api/logs");
  if (!res.ok) return;
  const url = URL.createObjectURL(new Blob([await res.text()], { type: "text/plain" }));
  window.open(url, "_blank", "noopener");
});

start();
</script>
</body>
</html>
)page";

}  // namespace

void HandleStatusPage(const http::Request& req, http::Response& res) {
  if (req.method != "GET") return http::MethodNotAllowed(res);
  res.status = 200;
  // The page's script is inline; nothing else may run or load, and the
  // page may be framed by nobody.
  res.SetHeader("Content-Security-Policy",
                "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                "connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
                "frame-ancestors 'none'");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.SetHeader("Referrer-Policy", "no-referrer");
  res.SetHeader("Cache-Control", "no-store");
  res.SetContent(kPage, "text/html; charset=utf-8");
}

}  // namespace corvane::server
