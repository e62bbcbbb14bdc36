/*
 * Builds one self-contained HTML page from two fixed text pieces with a few script constants
 * between them, and serves it over HTTP. The server side only hands out this text; everything else
 * happens in the browser, where the script posts messages to the application's bridge handlers and
 * writes the replies into the table cells. Page state lives in the script's `voice` object, so a
 * reload starts with no words and a count of 0. Cells and buttons are found by their element ids,
 * so an id changed in the markup must change in the script too.
 */
#include "WorkspacePage.h"

#include <httplib.h>

namespace devstack {

namespace {

// The piece ends inside an open script element, right after "use strict". That directive counts
// only as the first statement of a script, so whatever is appended must follow it, and the closing
// tags come with `script`.
constexpr const char* head = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Quillon devstack</title>
<style>
  body { font: 15px/1.5 system-ui, sans-serif; margin: 2.5rem; color: #1d2433; background: #f6f7fb; }
  h1 { font-size: 1.6rem; margin: 0 0 .25rem; }
  h2 { font-size: 1.15rem; margin: 2rem 0 .5rem; }
  .origin { color: #5b6478; margin-bottom: 1.5rem; }
  table { border-collapse: collapse; }
  th, td { text-align: left; padding: .35rem .9rem .35rem 0; vertical-align: top; }
  th { font-weight: 600; white-space: nowrap; }
  td { font-family: ui-monospace, monospace; font-size: 13px; }
  button { margin-top: 1.2rem; font: inherit; padding: .3rem .9rem; }
  #dictation button { margin: .4rem .4rem 0 0; }
  #words { font-family: inherit; font-size: 15px; max-width: 40rem; }
</style>
</head>
<body>
<h1>Quillon devstack</h1>
<div class="origin" id="origin"></div>
<table>
  <tr><th>Saved stacks</th><td id="stacks">…</td></tr>
  <tr><th>Diagnostics</th><td id="diagnostics">…</td></tr>
  <tr><th>User agent</th><td id="agent"></td></tr>
</table>
<button id="again">Ask again</button>
<section id="dictation">
<h2>Dictation</h2>
<div>
  <button id="voice-start">Start</button><button id="voice-stop">Stop</button><button id="voice-read">Read</button><button id="voice-ack">Acknowledge</button>
</div>
<table>
  <tr><th>State</th><td id="voice-state">idle</td></tr>
  <tr><th>Message</th><td id="voice-message"></td></tr>
  <tr><th>Words</th><td id="words">—</td></tr>
  <tr><th>Acknowledged</th><td id="voice-acked">0</td></tr>
  <tr><th>Outbox</th><td id="voice-outbox">0</td></tr>
</table>
</section>
<script>
"use strict";
)HTML";

// Words are kept in a map by item id, so an item read twice before its acknowledgement shows once,
// and its words stay after it leaves the outbox. `acknowledge` holds on to its `ids` because
// `show` replaces the unacknowledged list with each reply. It calls `show` again since `dictate`
// has already drawn the old count: with two items sent and an empty list back, the count goes from
// 0 to 2 and the outbox to 0. An outbox of -1 in a report means the reply had no item list. A
// failed start ends the automatic run, a failed read does not.
constexpr const char* script = R"HTML(
// Posts one message on a bridge handler and gives the reply as text.
async function ask(handler, body) {
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers[handler]) return "no " + handler + " handler";
  try {
    return JSON.stringify(await handlers[handler].postMessage(body));
  } catch (error) {
    return "error: " + error.message;
  }
}
async function refresh() {
  document.getElementById("stacks").textContent = await ask("ternhollowStacks", {action: "list"});
  document.getElementById("diagnostics").textContent = await ask("ternhollowDiagnostics", {action: "read"});
}
document.getElementById("origin").textContent = location.origin + location.pathname;
document.getElementById("agent").textContent = navigator.userAgent;
document.getElementById("again").addEventListener("click", refresh);
refresh();

// Dictation as a workspace page does it, with the development voice service's token.
const voice = {words: new Map(), unacknowledged: [], acknowledged: 0};
// Each report goes at once and may overtake the one before it, so reports carry their order.
let reports = 0;
function report(step, details) {
  if (!autoDictation) return;
  fetch(reportPath, {method: "POST", headers: {"Content-Type": "application/json"},
                     body: JSON.stringify(Object.assign({seq: reports++, step}, details))}).catch(() => {});
}
function show(reply) {
  document.getElementById("voice-state").textContent = reply.state || "";
  document.getElementById("voice-message").textContent = reply.message || "";
  const items = Array.isArray(reply.items) ? reply.items : [];
  voice.unacknowledged = [];
  for (const item of items) {
    if (!item.segment || typeof item.segment.text !== "string") continue;
    voice.words.set(item.id, item.segment.text);
    voice.unacknowledged.push(item.id);
  }
  document.getElementById("words").textContent = [...voice.words.values()].join(" ") || "—";
  document.getElementById("voice-outbox").textContent = String(items.length);
  document.getElementById("voice-acked").textContent = String(voice.acknowledged);
}
async function dictate(action, extra) {
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.ternhollowVoice) throw new Error("no ternhollowVoice handler");
  const body = Object.assign({action, client, authorization: token}, extra || {});
  try {
    const reply = await handlers.ternhollowVoice.postMessage(body);
    show(reply);
    return reply;
  } catch (error) {
    document.getElementById("voice-message").textContent = "error: " + error.message;
    report("error", {action, message: error.message});
    throw error;
  }
}
const start = () => dictate("start", {context: {clientId: client, focusId: "devstack-focus", destination: "devstack-composer"}});
async function acknowledge() {
  const ids = voice.unacknowledged;
  if (ids.length === 0) return null;
  const words = ids.map(id => voice.words.get(id));
  const reply = await dictate("ack", {ids});
  voice.acknowledged += ids.length;
  show(reply);
  report("acknowledged", {ids, words, outbox: Array.isArray(reply.items) ? reply.items.length : -1});
  return reply;
}
document.getElementById("voice-start").addEventListener("click", () => start().catch(() => {}));
document.getElementById("voice-stop").addEventListener("click", () => dictate("stop").catch(() => {}));
document.getElementById("voice-read").addEventListener("click", () => dictate("read").catch(() => {}));
document.getElementById("voice-ack").addEventListener("click", () => acknowledge().catch(() => {}));

async function dictateByItself() {
  try {
    const reply = await start();
    report("started", {state: reply.state, routed_here: reply.routed_here});
  } catch (error) {
    return;
  }
  for (;;) {
    await new Promise(resolve => setTimeout(resolve, 1000));
    try {
      const reply = await dictate("read");
      report("read", {state: reply.state, message: reply.message,
                      outbox: Array.isArray(reply.items) ? reply.items.length : -1});
      await acknowledge();
    } catch (error) {
      // Reported; the next read tries again.
    }
  }
}
if (autoDictation) dictateByItself();
</script>
</body>
</html>
)HTML";

}  // namespace

// The constants stand before `script` because it reads `autoDictation` while it loads, and a
// `const` can't be read before its declaration has run.
std::string WorkspacePage::html() const {
    // Values go in between quotes without escaping, so they must hold no quote, backslash or line
    // break. The token repeats the default in `VoiceService::Options`, and the two must change
    // together.
    return std::string(head) + "const autoDictation = " + (options_.autoDictation ? "true" : "false") +
           ";\nconst client = \"" + client + "\";\nconst token = \"devstack-voice-token\";\nconst reportPath = \"" +
           reportPath + "\";\n" + script;
}

void WorkspacePage::mount(httplib::Server& server) const {
    // `html()` runs once, here, and the handler keeps its own copy of the text. It doesn't refer
    // to this object, which may therefore go away before the server does.
    auto page = [text = html()](const httplib::Request&, httplib::Response& response) {
        // Keeps a browser from showing a stored page whose constants came from an earlier run with
        // other options.
        response.set_header("Cache-Control", "no-store");
        // The charset matters because the markup holds characters outside ASCII, such as the "…"
        // placeholders.
        response.set_content(text, "text/html; charset=utf-8");
    };
    // The same handler answers both paths, and the page shows which one was used as its origin
    // line.
    server.Get("/", page);
    server.Get("/workspace/", page);
}

}  // namespace devstack
