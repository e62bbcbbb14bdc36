// quillon-devstack [--host 127.0.0.1] [--port 0]
//                  [--update-bundle FOLDER --update-version VERSION [--update-tampered]]
//
// Serves a workspace page over HTTPS on a loopback address, with the server certificate of the
// build tree's test authority, and prints the origin ("https://HOST:PORT") on its first output
// line. The page asks the application over the page bridge, as a real workspace page does, and
// shows each reply. The same origin serves the voice service under "/api/voice/feed/" (bearer
// "devstack-voice-token", account "devstack-voice"); "POST /devstack/voice/faults" with a body like
// "503,reset,stall,ok" makes the next transcriptions fail so, and "GET /devstack/voice/log" tells
// what it transcribed. With an update bundle it also offers that bundle as an update
// (UpdateSite.h). Runs until SIGINT or SIGTERM.

#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "VoiceService.h"
#include "UpdateSite.h"

namespace {

constexpr const char* workspacePage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Quillon devstack</title>
<style>
  body { font: 15px/1.5 system-ui, sans-serif; margin: 2.5rem; color: #1d2433; background: #f6f7fb; }
  h1 { font-size: 1.6rem; margin: 0 0 .25rem; }
  .origin { color: #5b6478; margin-bottom: 1.5rem; }
  table { border-collapse: collapse; }
  th, td { text-align: left; padding: .35rem .9rem .35rem 0; vertical-align: top; }
  th { font-weight: 600; white-space: nowrap; }
  td { font-family: ui-monospace, monospace; font-size: 13px; }
  button { margin-top: 1.2rem; font: inherit; padding: .3rem .9rem; }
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
<script>
"use strict";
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
</script>
</body>
</html>
)HTML";

httplib::SSLServer* running = nullptr;

void stop(int) {
    if (running) running->stop();
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 0;
    UpdateOffer update;
    for (int i = 1; i < argc; ++i) {
        const bool valued = i + 1 < argc;
        if (std::strcmp(argv[i], "--host") == 0 && valued) {
            host = argv[++i];
        } else if (std::strcmp(argv[i], "--port") == 0 && valued) {
            port = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--update-bundle") == 0 && valued) {
            update.bundle = argv[++i];
        } else if (std::strcmp(argv[i], "--update-version") == 0 && valued) {
            update.version = argv[++i];
        } else if (std::strcmp(argv[i], "--update-tampered") == 0) {
            update.tampered = true;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--host 127.0.0.1] [--port 0] [--update-bundle FOLDER --update-version VERSION "
                         "[--update-tampered]]\n",
                         argv[0]);
            return 2;
        }
    }
    const std::string authority = QUILLON_DEVSTACK_AUTHORITY_DIR;
    httplib::SSLServer server((authority + "/server.pem").c_str(), (authority + "/server.key").c_str());
    if (!server.is_valid()) {
        std::fprintf(stderr, "quillon-devstack: cannot load the test authority's server certificate in %s\n",
                     authority.c_str());
        return 1;
    }
    auto page = [](const httplib::Request&, httplib::Response& response) {
        response.set_header("Cache-Control", "no-store");
        response.set_content(workspacePage, "text/html; charset=utf-8");
    };
    server.Get("/", page);
    server.Get("/workspace/", page);
    devstack::VoiceService voice;
    voice.mount(server);
    auto origin = std::make_shared<std::string>();
    std::shared_ptr<void> offered;
    if (!update.bundle.empty()) {
        try {
            offered = serveUpdate(server, update, origin);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "quillon-devstack: cannot offer the update: %s\n", error.what());
            return 1;
        }
    }

    const int bound = port ? (server.bind_to_port(host, port) ? port : -1) : server.bind_to_any_port(host);
    if (bound <= 0) {
        std::fprintf(stderr, "quillon-devstack: cannot listen on %s\n", host.c_str());
        return 1;
    }
    *origin = "https://" + host + ":" + std::to_string(bound);
    std::printf("%s\n", origin->c_str());
    std::fflush(stdout);

    running = &server;
    std::signal(SIGINT, stop);
    std::signal(SIGTERM, stop);
    server.listen_after_bind();
    return 0;
}
