// quillon-devstack [--host 127.0.0.1] [--port 0] [--auto-dictation]
//                  [--update-bundle FOLDER --update-version VERSION [--update-tampered]]
//
// Serves a workspace page over HTTPS on a loopback address, with the server certificate of the
// build tree's test authority, and prints the origin ("https://HOST:PORT") on its first output
// line. The page asks the application over the page bridge, as a real workspace page does, and
// shows each reply; its dictation panel dictates through the application, by itself from the
// page's load on with --auto-dictation (WorkspacePage.h). The same origin serves the voice
// service under "/api/voice/feed/" (bearer "devstack-voice-token", account "devstack-voice");
// "POST /devstack/voice/faults" with a body like "503,reset,stall,ok" makes the next
// transcriptions fail so, and "GET /devstack/voice/log" tells what it transcribed. With an update bundle it also offers that bundle as an update
// (UpdateSite.h). Runs until SIGINT or SIGTERM.

#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "UpdateSite.h"
#include "VoiceService.h"
#include "WorkspacePage.h"

namespace {

httplib::SSLServer* running = nullptr;

void stop(int) {
    if (running) running->stop();
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 0;
    UpdateOffer update;
    devstack::WorkspacePage::Options page;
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
        } else if (std::strcmp(argv[i], "--auto-dictation") == 0) {
            page.autoDictation = true;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--host 127.0.0.1] [--port 0] [--auto-dictation] [--update-bundle FOLDER "
                         "--update-version VERSION [--update-tampered]]\n",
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
    devstack::WorkspacePage(page).mount(server);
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
