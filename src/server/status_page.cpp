// GET /: the status page. One static file, the same for everyone: it holds
// no data and no token. The page asks for the API token once, keeps it in
// the tab's session storage and calls the same API as the CLI with it.
#include "server/status_page.h"

#include <string>

namespace corvane::server {
namespace {

// The markup and style; the script (status_page_script.cpp) and the
// closing tags follow.
constexpr const char* kPageHead = R"page(<!doctype html>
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
  #error, .notice.bad { color: var(--bad); }
  .notice.ok { color: var(--ok); }
  #stacks { display: grid; gap: 16px; }
  #stacks:empty { display: none; }
  main > p { margin: 0; }
  h3 { font-size: 13px; margin: 14px 0 6px; color: var(--muted); }
  .scale-form { margin-top: 14px; }
  details summary { cursor: pointer; color: var(--muted); }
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
  <p id="notice" class="notice hidden"></p>
  <p id="empty" class="hidden muted">No stacks are running.</p>
  <div id="stacks"></div>
  <section id="ended" class="hidden">
    <h2>Ended stacks</h2>
    <table>
      <thead><tr><th>Stack</th><th>SLURM job</th><th>Ended</th><th>State</th><th>Reason</th>
        <th>Exit code</th><th>Cause</th></tr></thead>
      <tbody id="ended-rows"></tbody>
    </table>
  </section>
  <section id="actions" class="hidden">
    <h2>Spin up a stack</h2>
    <form id="spin-form" class="inline">
      <label>Name <input id="f-name" type="text" placeholder="default" pattern="[a-z0-9\-]{1,32}"
        title="1 to 32 of a-z, 0-9 and -"></label>
      <label>Client nodes <input id="f-nodes" type="number" min="1" value="2" required></label>
      <label>Partition <input id="f-partition" type="text" placeholder="default"></label>
      <label>Time limit <input id="f-time" type="text" placeholder="01:00:00"></label>
      <label>Memory per node <input id="f-memory" type="text" placeholder="4G"></label>
      <label>GPUs per node <input id="f-gpus" type="number" min="0"></label>
      <label>Account <input id="f-account" type="text"></label>
      <label>Pending timeout <input id="f-pending" type="text" placeholder="10m"></label>
      <label><span><input id="f-exclusive" type="checkbox"> whole nodes</span></label>
      <button class="primary" type="submit">Spin up…</button>
    </form>
    <p id="spin-notice" class="notice hidden"></p>
  </section>
</main>
<!-- One card per live stack; the script fills in a copy of it. -->
<template id="card">
  <section class="stack">
    <h2><span class="name"></span> <span class="state badge"></span>
      <span class="port muted"></span></h2>
    <div class="cause"></div>
    <table><tbody class="rows"></tbody></table>
    <div class="nodes-part hidden">
      <h3>Nodes</h3>
      <table>
        <thead><tr><th>Role</th><th>Node</th><th>Host</th><th>Address</th><th>Status</th>
          <th>Since</th><th class="job-col hidden">Job</th></tr></thead>
        <tbody class="nodes"></tbody>
      </table>
    </div>
    <div class="runs-part hidden">
      <h3>Flower runs <span class="runs-updated muted"></span></h3>
      <div class="runs-error cause"></div>
      <table>
        <thead><tr><th>Run</th><th>App</th><th>Status</th><th>Elapsed</th><th>Details</th></tr></thead>
        <tbody class="runs"></tbody>
      </table>
    </div>
    <div class="route hidden">
      <h3>Flower</h3>
      <p>Through the login proxy's port <code class="route-port"></code>. On the login node,
        once: <code class="route-connect"></code>. Then run an app:
        <code class="route-run"></code>, and see runs with <code class="route-ls"></code>.</p>
    </div>
    <div class="log-part hidden">
      <h3>Job output <span class="muted">(last lines)</span>
        <a class="log-all muted" href="#">whole file</a></h3>
      <pre class="log"></pre>
    </div>
    <form class="scale-form inline">
      <label>Add client nodes (a negative number removes added ones)
        <input class="scale-delta" type="number" step="1" value="1" required></label>
      <button class="scale" type="submit">Scale…</button>
      <button class="down danger" type="button">Take down…</button>
    </form>
    <p class="notice hidden"></p>
  </section>
</template>
<script>
)page";

// Joins three pieces whose order matters: kPageHead ends just after an opening script tag,
// kStatusPageScript is the body of that element, and the literal closes script, body and html. The
// script comes after the markup because it looks up elements such as login-form and spin-form
// while it loads, and they must already be in the document.
const std::string& Page() {
  // A function-local static is built on the first call and only once, even when two requests
  // arrive together; later calls skip the concatenation. The std::string around kPageHead is
  // needed because two plain char pointers cannot be added. The script text must never contain a
  // closing script tag, not even in a string or a comment: the HTML parser would end the element
  // there and show the rest as page text.
  static const std::string page =
      std::string(kPageHead) + kStatusPageScript + "</script>\n</body>\n</html>\n";
  // The reference points at static storage, so it stays valid after the return and until the
  // program's static objects are destroyed. The string is const and never changes once built, so
  // concurrent requests can read it without a lock.
  return page;
}

}  // namespace

// Answers with one of two outcomes: a method error, or the fixed page with its headers. Of the
// request it reads only the method, so a caller without a token still gets the page; stack data
// reaches the browser later, through the script's own calls to the API. The headers below are set
// on the GET path alone, before the body.
void HandleStatusPage(const http::Request& req, http::Response& res) {
  // The comparison is exact, so a method that reads HEAD or POST is turned away here as well.
  // Nothing has been written to the response yet, which leaves MethodNotAllowed to fill it in
  // alone.
  if (req.method != "GET") return http::MethodNotAllowed(res);
  // No branch is left from here on: the text is compiled in, so there is no file that could be
  // missing. The policy set next shapes what the page can do. connect-src 'self' is what lets the
  // script's fetch calls reach /api/ on this server, and form-action 'none' does not hinder the
  // forms, since their submit handlers call preventDefault and send by fetch. A stylesheet, font
  // or script file added to the markup would be blocked until the policy names its source.
  res.status = 200;
  // The page's script is inline; nothing else may run or load, and the
  // page may be framed by nobody.
  res.SetHeader("Content-Security-Policy",
                "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                "connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
                "frame-ancestors 'none'");
  // Makes the browser keep to the declared content type instead of guessing one from the bytes, so
  // the type given to SetContent below has to be right.
  res.SetHeader("X-Content-Type-Options", "nosniff");
  // The browser leaves the Referer header out of requests that start from this page, the script's
  // API calls included, so a handler cannot use that header to tell where a call came from.
  res.SetHeader("Referrer-Policy", "no-referrer");
  // The browser keeps no copy, so a reload fetches the page again. Markup and script are compiled
  // into the server, and after an upgrade a reload therefore brings the script that matches the
  // running API, at the price of sending the whole text each time.
  res.SetHeader("Cache-Control", "no-store");
  // The charset must match the encoding of the literals: the markup holds characters outside
  // ASCII, such as the ellipsis in the button labels, which would come out garbled under another
  // one. The meta tag in kPageHead names the same charset, and the header takes precedence if the
  // two ever differ.
  res.SetContent(Page(), "text/html; charset=utf-8");
}

}  // namespace corvane::server
