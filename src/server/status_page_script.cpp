// The status page's script: it asks for the token, reads GET /api/stacks
// every 2 s and keeps one card per live stack, each with the actions of the
// CLI behind a confirmation.
#include "server/status_page.h"

namespace corvane::server {

// On load, start() shows the login form when no token is stored; otherwise it calls refresh() at
// once and then every 2000 ms. refresh() reads the stacks, has renderStacks() add, reuse or drop
// entries of the cards map, draws the ended table and then loads each card's log. While one pass
// is running, busy makes a further call return at once, so slow replies do not pile up. Requests
// go through api(), where a 401 removes the token and showLogin() stops the timer and empties the
// map. takeDown(), scale() and the spin form call refresh() after their own request.
const char* const kStatusPageScript = R"page("use strict";
const $ = (id) => document.getElementById(id);
const KEY = "corvane-token";
const DEFAULT = "default";
let timer = null;
let busy = false;
// The live stacks' cards by name; a card stays while its stack lives, so a
// log scrolled by hand keeps its place across refreshes.
const cards = new Map();

function token() { return sessionStorage.getItem(KEY) || ""; }

async function api(method, path, body) {
  const headers = { "Authorization": "Bearer " + token() };
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const res = await fetch(path, { method, headers, cache: "no-store",
                                  body: body === undefined ? undefined : JSON.stringify(body) });
  if (res.status === 401) { sessionStorage.removeItem(KEY); showLogin("The token was refused."); }
  return res;
}

// A reply's own words, else its HTTP status.
async function replyMessage(res) {
  const reply = await res.json().catch(() => ({}));
  return reply.message || reply.error || ("HTTP " + res.status);
}

function show(el, on) {
  if (typeof el === "string") el = $(el);
  el.classList.toggle("hidden", !on);
}

function notice(el, text, ok) {
  el.textContent = text;
  el.className = "notice " + (ok ? "ok" : "bad");
  show(el, text !== "");
}

function dropCards() {
  for (const card of cards.values()) card.el.remove();
  cards.clear();
}

function showLogin(message) {
  if (timer) { clearInterval(timer); timer = null; }
  dropCards();
  for (const id of ["notice", "empty", "ended", "actions", "forget"]) show(id, false);
  show("login", true);
  setError(message || "");
  setBadge($("overall"), "locked");
}

function setError(text) { $("error").textContent = text; show("error", text !== ""); }

function setBadge(el, state) {
  el.textContent = state;
  el.className = (el.classList.contains("state") ? "state " : "") + "badge " +
                 String(state).toLowerCase().replace(/[^a-z]/g, "");
}

function badge(state) {
  const b = document.createElement("span");
  setBadge(b, state || "unknown");
  return b;
}

// A table row of cells: strings become text, elements go in as they are.
function row(cells) {
  const tr = document.createElement("tr");
  for (const c of cells) {
    const td = document.createElement("td");
    if (c instanceof Node) td.append(c); else td.textContent = c === undefined || c === null ? "" : String(c);
    tr.append(td);
  }
  return tr;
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

// SLURM's words, without its "None".
function slurmWords(...words) { return words.filter((x) => x && x !== "None").join(", "); }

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

// Flower's runs of a stack into a tbody, newest first.
function fillRuns(tbody, runs) {
  tbody.replaceChildren();
  for (const run of runs) {
    const app = run.fab_id ? "@" + run.fab_id + (run.fab_version ? "==" + run.fab_version : "") : "";
    tbody.append(row([run.run_id, app, badge(run.status), duration(run.elapsed_seconds),
                      lastLine(run.details)]));
  }
  if (runs.length === 0) {
    const tr = row(["No runs yet"]);
    tr.firstChild.colSpan = 5;
    tr.firstChild.className = "muted";
    tbody.append(tr);
  }
}

function renderRuns(card, state) {
  const runs = Array.isArray(state.flower_runs) ? state.flower_runs : null;
  const error = state.flower_runs_error || "";
  show(card.q(".runs-part"), runs !== null || error !== "");
  card.q(".runs-updated").textContent = state.flower_runs_updated ?
                                        "read " + when(state.flower_runs_updated) : "";
  card.q(".runs-error").textContent = error ? "The last look at them failed: " + error : "";
  fillRuns(card.q(".runs"), runs || []);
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

// The jobs that scaling added to a stack: "2: 14 RUNNING on node3; 15 PENDING, Resources".
function addedJobs(state) {
  if (!Array.isArray(state.added_jobs)) return "";
  const list = state.added_jobs.map((j) => {
    const words = slurmWords(j.slurm_state, j.slurm_reason);
    return [j.job_id, words, j.slurm_nodes ? "on " + j.slurm_nodes : ""].filter((x) => x).join(" ");
  });
  return String(list.length) + (list.length ? ": " + list.join("; ") : "");
}

// The stack's log, or one of its nodes' logs, whole, in a tab of its own.
async function openLog(name, query, what) {
  const res = await api("GET", "/api/logs?stack=" + encodeURIComponent(name) + query);
  if (!res.ok) { setError("No log for " + what + " yet"); return; }
  const url = URL.createObjectURL(new Blob([await res.text()], { type: "text/plain" }));
  window.open(url, "_blank", "noopener");
}

function newCard(name) {
  const el = $("card").content.firstElementChild.cloneNode(true);
  const card = { el, name, q: (sel) => el.querySelector(sel) };
  el.dataset.stack = name;
  card.q(".name").textContent = name;
  const federation = name === DEFAULT ? "corvane" : "corvane-" + name;
  card.q(".route-connect").textContent = name === DEFAULT ? "corvane connect" :
                                                             "corvane connect " + name;
  card.q(".route-run").textContent = "flwr run . " + federation + " --stream";
  card.q(".route-ls").textContent = "flwr ls " + federation;
  card.q(".log-all").addEventListener("click", (ev) => {
    ev.preventDefault();
    openLog(name, "", "stack " + name);
  });
  card.q(".down").addEventListener("click", () => takeDown(card));
  card.q(".scale-form").addEventListener("submit", (ev) => { ev.preventDefault(); scale(card); });
  return card;
}

function renderNodes(card, state) {
  const withJobs = "added_jobs" in state;
  show(card.q(".job-col"), withJobs);
  const tbody = card.q(".nodes");
  tbody.replaceChildren();
  const list = [];
  if (state.server_node) list.push(["server", state.server_node]);
  for (const [id, n] of Object.entries(state.client_nodes || {})) list.push(["client", n, id]);
  for (const [role, n, id] of list) {
    // The host names the node's log.
    let host = "";
    if (n.hostname) {
      host = document.createElement("a");
      host.href = "#";
      host.textContent = n.hostname;
      host.title = "this node's log";
      host.addEventListener("click", (ev) => {
        ev.preventDefault();
        openLog(card.name, "&node=" + encodeURIComponent(n.hostname), n.hostname);
      });
    }
    const cells = [role, id || n.node_id, host, n.ip, badge(n.status), when(n.started_at)];
    if (withJobs) cells.push(n.job_id || state.job_id);
    tbody.append(row(cells));
  }
  show(card.q(".nodes-part"), list.length > 0);
}

function renderCard(card, state) {
  setBadge(card.q(".state"), state.status);
  card.q(".port").textContent = state.proxy_port ? "proxy port " + state.proxy_port : "";
  card.q(".route-port").textContent = String(state.proxy_port || "");
  card.q(".cause").textContent = cause(state);
  const req = state.request || {};
  const options = Object.entries(req).filter(([k]) => k !== "num_nodes")
                        .map(([k, v]) => k + "=" + v).join(" ");
  rows(card.q(".rows"), [
    ["SLURM job", state.job_id],
    ["SLURM state", slurmWords(state.slurm_state, state.slurm_reason)],
    ["Allocated", state.slurm_nodes],
    ["Time left", timeLeft(state.slurm_end_time)],
    ["Nodes ready", state.completed_nodes + " / " + state.expected_nodes + " (1 server + " +
                    state.num_nodes + (state.num_nodes === 1 ? " client" : " clients") +
                    (Array.isArray(state.added_jobs) && state.added_jobs.length ?
                         " + " + state.added_jobs.length + " added)" : ")")],
    ["Added jobs", addedJobs(state)],
    ["Submitted", when(state.start_time)],
    ["Running since", when(state.completion_time)],
    ["Options", options],
    ["Warning", req.shared_nodes && !req.exclusive ?
                "the nodes may be shared with other users' jobs" : ""],
  ]);
  renderNodes(card, state);
  renderRuns(card, state);
  show(card.q(".route"), state.status === "running" || state.status === "degraded");
}

async function refreshLog(card) {
  const res = await api("GET", "/api/logs?stack=" + encodeURIComponent(card.name) + "&tail=16384");
  const part = card.q(".log-part");
  if (!res.ok) { show(part, false); return; }
  const pre = card.q(".log");
  const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  pre.textContent = (await res.text()) || "(no output yet)";
  if (atEnd) pre.scrollTop = pre.scrollHeight;
  show(part, true);
}

// How the last stack of each name ended, one row each, its runs as last seen below it.
function renderEnded(ended) {
  show("ended", ended.length > 0);
  const tbody = $("ended-rows");
  // Drawn anew each time: runs opened by hand stay open.
  const open = new Set(Array.from(tbody.querySelectorAll("tr[data-runs-of]"))
                            .filter((tr) => tr.querySelector("details").open)
                            .map((tr) => tr.dataset.runsOf));
  tbody.replaceChildren();
  for (const last of ended) {
    const tr = row([last.name, last.job_id, when(last.end_time), last.state, last.reason,
                    last.exit_code, runCause(last)]);
    tr.dataset.stack = last.name || "";
    tbody.append(tr);
    if (!Array.isArray(last.flower_runs)) continue;
    const details = document.createElement("details");
    details.open = open.has(last.name || "");
    const summary = document.createElement("summary");
    summary.textContent = "Flower runs, as last seen (" + last.flower_runs.length + ")";
    const table = document.createElement("table");
    const runs = document.createElement("tbody");
    runs.className = "runs";
    fillRuns(runs, last.flower_runs);
    table.append(runs);
    details.append(summary, table);
    const holder = row([details]);
    holder.firstChild.colSpan = 7;
    holder.dataset.runsOf = last.name || "";
    tbody.append(holder);
  }
}

function renderStacks(stacks) {
  const live = new Set(stacks.map((s) => s.name || DEFAULT));
  for (const [name, card] of cards) {
    if (!live.has(name)) { card.el.remove(); cards.delete(name); }
  }
  const holder = $("stacks");
  stacks.forEach((state, i) => {
    const name = state.name || DEFAULT;
    let card = cards.get(name);
    if (!card) { card = newCard(name); cards.set(name, card); }
    // Moved only when out of place: moving a card would reset its log's scroll.
    if (holder.children[i] !== card.el) holder.insertBefore(card.el, holder.children[i] || null);
    renderCard(card, state);
  });
}

async function refresh() {
  if (busy) return;
  busy = true;
  try {
    const res = await api("GET", "/api/stacks");
    if (res.status === 401) return;
    if (!res.ok) { setError("The control server said: " + await replyMessage(res)); return; }
    const body = await res.json();
    const stacks = body.stacks || [];
    const ended = body.ended || [];
    setError("");
    show("login", false);
    show("actions", true);
    show("forget", true);
    show("empty", stacks.length === 0);
    renderStacks(stacks);
    renderEnded(ended);
    setBadge($("overall"), stacks.length === 1 ? stacks[0].status :
                           stacks.length > 1 ? stacks.length + " stacks" :
                           ended.length ? "ended" : "none");
    await Promise.all([...cards.values()].map(refreshLog));
    $("updated").textContent = "updated " + new Date().toLocaleTimeString();
  } catch (e) {
    setError("The control server cannot be reached: " + e.message);
    setBadge($("overall"), "error");
  } finally {
    busy = false;
  }
}

function stackPath(name) { return "/api/stacks/" + encodeURIComponent(name); }

async function takeDown(card) {
  if (!confirm("Cancel the SLURM job of stack " + card.name + "? Runs in progress stop.")) return;
  const res = await api("DELETE", stackPath(card.name));
  const text = await replyMessage(res);
  if (res.ok) notice($("notice"), text, true); else notice(card.q(".notice"), text, false);
  refresh();
}

async function scale(card) {
  const delta = Number(card.q(".scale-delta").value);
  if (!Number.isInteger(delta) || delta === 0) {
    notice(card.q(".notice"), "The change is a whole number of client nodes other than 0", false);
    return;
  }
  const question = delta > 0 ?
      "Add " + delta + " client node" + (delta === 1 ? "" : "s") + " to stack " + card.name + "?" :
      "Remove " + -delta + " added client node" + (delta === -1 ? "" : "s") + " from stack " +
          card.name + "? Runs in progress on them stop.";
  if (!confirm(question)) return;
  const res = await api("POST", stackPath(card.name) + "/scale", { delta });
  notice(card.q(".notice"), await replyMessage(res), res.ok);
  refresh();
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

// Without a name the stack is the default one, through /api/spin as the CLI's `spin`.
$("spin-form").addEventListener("submit", async (ev) => {
  ev.preventDefault();
  const name = $("f-name").value.trim();
  const body = { num_nodes: Number($("f-nodes").value) };
  const text = { partition: "f-partition", time_limit: "f-time", memory: "f-memory",
                 account: "f-account", pending_timeout: "f-pending" };
  for (const [k, id] of Object.entries(text)) {
    const v = $(id).value.trim();
    if (v) body[k] = v;
  }
  if ($("f-gpus").value !== "") body.gpus_per_node = Number($("f-gpus").value);
  if ($("f-exclusive").checked) body.exclusive = true;
  const what = name ? "stack " + name : "a stack";
  if (!confirm("Submit " + what + " of 1 server + " + body.num_nodes + " client nodes?")) return;
  const res = name ? await api("POST", "/api/stacks", { name, ...body }) :
                     await api("POST", "/api/spin", body);
  notice($("spin-notice"), await replyMessage(res), res.ok);
  refresh();
});

start();
)page";

}  // namespace corvane::server
