/*
 * Keeps one process-wide version string behind a getter and a setter, and holds the shell text
 * that reopens the application.
 */
#include "shell/ProcessGlobals.h"

namespace shell {

namespace {
// Built on first call, so even static initialisers in other files find a constructed string;
// earlier references see later changes.
std::string& version() {
    static std::string value = "unknown";
    return value;
}
}  // namespace

const std::string& appVersion() { return version(); }
void setAppVersion(std::string value) { version() = std::move(value); }

const std::string_view relaunchScript =
    "pid=$1\n"
    "opener=$2\n"
    "bundle=$3\n"
    "shift 3\n"
    "deadline=$(( $(date +%s) + 10 ))\n"
    "while kill -0 \"$pid\" 2>/dev/null; do\n"
    "  if [ \"$(date +%s)\" -ge \"$deadline\" ]; then\n"
    "    kill -9 \"$pid\" 2>/dev/null\n"
    "    sleep 0.5\n"
    "    break\n"
    "  fi\n"
    "  sleep 0.1\n"
    "done\n"
    "for attempt in 1 2 3; do\n"
    "  \"$opener\" -n -g \"$bundle\" --args \"$@\" && exit 0\n"
    "  sleep 2\n"
    "done\n"
    "exit 1";

}  // namespace shell
