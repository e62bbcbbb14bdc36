#include "commands/TernHollowCommands.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "base/AtomicFile.h"
#include "base/Error.h"
#include "base/Json.h"
#include "base/Text.h"
#include "base/Uuid.h"
#include "base/Xdg.h"
#include "commands/AllowedTime.h"
#include "commands/CommandOutput.h"
#include "commands/ConnectionCode.h"
#include "commands/WorkingFolder.h"

namespace commands {

namespace {

using nlohmann::json;

constexpr base::Seconds pollInterval{3.0};
constexpr base::Seconds requestTimeout{8.0};
constexpr base::Seconds resourceTimeout{10.0};
constexpr base::Seconds reportWindow{30.0};
// Replies hold one command at most; a larger body is refused rather than read into memory.
constexpr std::size_t replyLimit = 1 << 20;
constexpr double longestAppAction = 15.0;
constexpr std::string_view appActionPrefix = "quillon-app ";
constexpr std::string_view tokenHeader = "X-TernHollow-Agent-Token";

const std::string offTitle = "Quillon commands: Off…";
const std::string invalidCodeText = "Invalid connection code. Create a new code on your Quillon pairing page.";
const std::string stillStoppingText = "The previous command is still stopping. Try again in a moment.";
const std::string connectText =
    "Paste the connection code from the Quillon pairing page. Agents for that account can run shell commands as "
    "your user on this computer. Commands start in your home folder and use your account’s file access. Password "
    "and administrator prompts cannot be answered remotely.";

std::string prefix8(const std::string& id) { return id.substr(0, 8); }

std::string hostOf(const base::Url& url) { return url.host().value_or(""); }

bool isCommandId(const std::string& id) {
    return id.size() == 24 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A token that may travel in a request header as it is.
bool isHeaderSafeToken(std::string_view token) {
    return !token.empty() && base::text::isValidUtf8(token) && !base::text::containsControlOrFormat(token) &&
           platform::isSafeHeaderText(token);
}

// The home folder with links and ".." resolved, as pairings record it.
std::filesystem::path currentHome() {
    std::filesystem::path home = base::xdg::home();
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(home, error);
    return (error ? home : resolved).lexically_normal();
}

std::optional<base::Url> endpoint(const base::Url& origin, std::string_view name) {
    auto parts = origin.parts();
    std::string path = parts.path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    parts.path = path + "/api/companions/device/" + std::string(name);
    return base::Url::build(parts);
}

platform::HttpRequest deviceRequest(const base::Url& origin, std::string_view name, const std::string& token,
                                    const json* body) {
    platform::HttpRequest request;
    request.method = "POST";
    if (auto url = endpoint(origin, name)) request.url = url->string();
    request.headers.set(std::string(tokenHeader), token);
    if (body) {
        request.headers.set("Content-Type", "application/json");
        request.body = base::dumpCompact(*body);
    }
    request.idleTimeout = requestTimeout;
    request.totalTimeout = resourceTimeout;
    request.maxBodyBytes = replyLimit;
    return request;
}

// A public origin the diagnostics may use: https, a host, and nothing else (not even the path "/").
bool isPublicOrigin(const base::Url& url) {
    return url.scheme() == "https" && url.host() && !url.host()->empty() && !url.user() && !url.password() &&
           url.encodedPath().empty() && !url.query() && !url.fragment();
}

struct StoredConnection {
    base::Url origin;
    std::string token;
    std::filesystem::path root;
};

// The keyring item's data when it is one well-formed pairing of this user's home folder.
std::optional<StoredConnection> readStoredConnection(const std::string& data) {
    auto stored = base::parseJson(data);
    if (!stored || !stored->is_object()) return std::nullopt;
    for (const auto& [key, value] : stored->items()) {
        if (!value.is_string()) return std::nullopt;
    }
    auto originText = base::stringAt(*stored, "origin");
    auto token = base::stringAt(*stored, "token");
    auto root = base::stringAt(*stored, "root");
    if (!originText || !token || !root) return std::nullopt;
    auto origin = base::Url::parse(*originText);
    if (!origin || !isPairingOrigin(*origin) || !isHeaderSafeToken(*token)) return std::nullopt;
    try {
        if (std::filesystem::path(*root) != currentHome()) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return StoredConnection{*origin, *token, *root};
}

std::string stateOf(int32_t result) {
    switch (result) {
        case 0: return "completed";
        case TH_COMMAND_TIMED_OUT: return "timed_out";
        case TH_COMMAND_CANCELLED: return "cancelled";
        default: return "failed";
    }
}

std::string errorOf(int32_t result) {
    switch (result) {
        case TH_COMMAND_CANCELLED: return "Command stopped locally or connection was lost.";
        case TH_COMMAND_TIMED_OUT: return "Local command deadline elapsed.";
        default: return "Command exited with status " + std::to_string(result) + ".";
    }
}

// Clears a flag when the coroutine that set it ends, however it ends, unless the agent is gone.
class FlagScope {
public:
    FlagScope(std::weak_ptr<bool> alive, bool& flag) : alive_(std::move(alive)), flag_(flag) { flag_ = true; }
    ~FlagScope() {
        if (!alive_.expired()) flag_ = false;
    }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    std::weak_ptr<bool> alive_;
    bool& flag_;
};

// Built outside the coroutines: GCC 12 rejects braced aggregates inside a co_await expression.
CommandsDialogs::Alert makeAlert(std::string message, std::string informative, std::vector<std::string> buttons,
                                 bool secureTextField = false) {
    CommandsDialogs::Alert alert;
    alert.message = std::move(message);
    alert.informativeText = std::move(informative);
    alert.buttons = std::move(buttons);
    alert.secureTextField = secureTextField;
    return alert;
}

json merged(json command, const json& result) {
    command.update(result);
    return command;
}

}  // namespace

TernHollowCommands::TernHollowCommands(platform::HttpClient& http, platform::SecretStore& secrets,
                                       CommandsDialogs& dialogs)
    : http_(http), secrets_(secrets), dialogs_(dialogs), logs_(base::xdg::dataHome() / "TernHollow" / "Commands") {
    menu_.title = offTitle;
    menu_.action = [this] { configureTask_ = configure(); };
    activityMenu_.title = "Open command activity…";
    activityMenu_.action = [this] { openActivity(); };
}

TernHollowCommands::~TernHollowCommands() {
    alive_.reset();
    if (runner_) th_command_cancel(runner_);
    requestTask_.cancel();
}

void TernHollowCommands::setTitle(std::string title) {
    menu_.title = std::move(title);
    if (menuChanged) menuChanged();
}

// Pairing ----------------------------------------------------------------------------------------

void TernHollowCommands::start() { restoreTask_ = restore(); }

base::Task<void> TernHollowCommands::restore() {
    std::weak_ptr<bool> alive = alive_;
    const std::uint64_t generation = generation_;
    std::optional<std::string> data;
    try {
        data = co_await secrets_.read(std::string(service), std::string(account));
    } catch (const base::Error&) {
        co_return;
    }
    // A pairing made while the keyring answered wins over the stored one, and after a stop() in the
    // meantime (quit, relaunch) polling must not start again.
    if (alive.expired() || !data || token_ || generation != generation_) co_return;
    auto stored = readStoredConnection(*data);
    if (!stored) co_return;
    origin_ = stored->origin;
    token_ = stored->token;
    root_ = stored->root;
    activate();
}

void TernHollowCommands::stop() {
    ++generation_;
    timer_.cancel();
    requestTask_.cancel();
    requestTask_ = {};
    busy_ = false;
    pendingResult_.reset();
    reportDeadline_.reset();
    if (runner_) th_command_cancel(runner_);
}

base::Task<void> TernHollowCommands::configure() {
    if (configuring_) co_return;
    std::weak_ptr<bool> alive = alive_;
    FlagScope configuring(alive, configuring_);

    dialogs_.activateApplication();
    if (token_) {
        std::string host = origin_ ? hostOf(*origin_) : "";
        if (host.empty()) host = "Quillon";
        auto alert = makeAlert("Disconnect Quillon commands?",
                               "This stops the active command and revokes access from " + host + ".",
                               {"Disconnect", "Keep connected"});
        const std::string shown = *token_;
        auto answer = co_await dialogs_.showAlert(std::move(alert));
        // Only the pairing the alert named is disconnected, not one made after it went away.
        if (!alive.expired() && answer.button == 0 && token_ == shown) disconnect();
        co_return;
    }
    if (runner_) {
        auto alert = makeAlert("Quillon commands", stillStoppingText, {"OK"});
        co_await dialogs_.showAlert(std::move(alert));
        co_return;
    }
    auto connect = makeAlert("Connect Quillon commands", connectText, {"Connect", "Cancel"}, true);
    auto answer = co_await dialogs_.showAlert(std::move(connect));
    if (alive.expired() || answer.button != 0) co_return;
    // While the dialog was open a pairing may have been made from a page or restored from the keyring.
    if (token_ || saving_ || runner_) {
        auto alert = makeAlert("Quillon commands", runner_ && !token_ && !saving_ ? stillStoppingText
                                                                                  : std::string(alreadyConnectedText),
                               {"OK"});
        co_await dialogs_.showAlert(std::move(alert));
        co_return;
    }
    auto code = ConnectionCode::parse(answer.text);
    if (!code) {
        auto alert = makeAlert("Quillon commands", invalidCodeText, {"OK"});
        co_await dialogs_.showAlert(std::move(alert));
        co_return;
    }
    std::optional<std::string> failure;
    try {
        co_await saveConnection(code->origin, code->token);
    } catch (const base::Error& error) {
        failure = error.message();
    }
    if (failure && !alive.expired()) {
        auto alert = makeAlert("Quillon commands", *failure, {"OK"});
        co_await dialogs_.showAlert(std::move(alert));
    }
}

base::Task<void> TernHollowCommands::saveConnection(base::Url origin, std::string token) {
    if (!isHeaderSafeToken(token)) throw base::Error("TernHollowCommands", 1, invalidCodeText);
    if (token_ || saving_ || runner_) throw base::Error("TernHollowCommands", 2, std::string(alreadyConnectedText));
    std::weak_ptr<bool> alive = alive_;
    FlagScope saving(alive, saving_);
    std::filesystem::path home = currentHome();
    json stored = {{"origin", origin.string()}, {"token", token}, {"root", home.string()}};
    std::optional<int> failure;
    try {
        co_await secrets_.replace(std::string(service), std::string(account), base::dumpCompact(stored));
    } catch (const base::Error& error) {
        failure = error.code();
    }
    if (failure) throw base::Error("Keychain", *failure, "Could not save the connection in the keyring.");
    if (alive.expired()) co_return;
    if (token_ && origin_) {
        // The stored pairing came back from the keyring while this one was being written; the
        // keyring now holds this one, so the other stops polling and its token is revoked.
        const base::Url replacedOrigin = *origin_;
        const std::string replacedToken = *token_;
        stop();
        revoke(replacedOrigin, replacedToken);
    }
    origin_ = std::move(origin);
    token_ = std::move(token);
    root_ = std::move(home);
    activate();
}

void TernHollowCommands::disconnect() {
    auto origin = origin_;
    auto token = token_;
    stop();
    token_.reset();
    origin_.reset();
    root_.reset();
    forgetTask_ = secrets_.remove(std::string(service), std::string(account));
    setTitle(offTitle);
    if (origin && token) revoke(*origin, *token);
}

void TernHollowCommands::revoke(const base::Url& origin, const std::string& token) {
    revokeTask_ = http_.send(deviceRequest(origin, "revoke", token, nullptr));
}

std::optional<base::Url> TernHollowCommands::diagnosticsOrigin() const {
    if (!token_ || !root_ || !diagnosticsServer_ || !origin_ || !(diagnosticsServer_->connection == *origin_)) {
        return std::nullopt;
    }
    return diagnosticsServer_->canonical;
}

void TernHollowCommands::openActivity() {
    try {
        base::ensurePrivateDirectory(logs_);
    } catch (const base::Error&) {
    }
    const auto failure = dialogs_.openFolder(logs_);
    if (!failure) return;
    // Without a file manager the folder is still there; the user is told where, to open it by hand.
    activityAlert_ = dialogs_.showAlert(
        makeAlert(std::string(activityNotShownText), *failure + "\n\n" + std::string(activityByHandText) + "\n" + logs_.string(), {"OK"}));
}

// Poll and report --------------------------------------------------------------------------------

void TernHollowCommands::activate() {
    setTitle("Quillon commands: Connecting…");
    std::weak_ptr<bool> alive = alive_;
    timer_ = base::mainLoop().every(pollInterval, [this, alive] {
        if (!alive.expired()) tick();
    });
    tick();
}

void TernHollowCommands::tick() {
    if (busy_ || appActionPending_) return;
    if (!origin_ || !token_ || !root_) return;
    // A command of an earlier loop (a replaced pairing) is still stopping; this loop has nothing
    // to say about it and waits for it to end.
    if (runner_ && runnerGeneration_ != generation_) return;
    if (pendingResult_) {
        if (reportDeadline_ && base::mainLoop().now() > *reportDeadline_) {
            pendingResult_.reset();
            reportDeadline_.reset();
            setTitle("Quillon commands: Result delivery failed · reconnect");
            stop();
            return;
        }
        send("report", *pendingResult_);
    } else if (!active_) {
        send("poll", {{"root", root_->string()}});
    } else {
        send("report", {{"id", active_->value("id", json())}, {"state", "running"}, {"output", output()}});
    }
}

void TernHollowCommands::send(std::string endpoint, json body) {
    busy_ = true;
    auto request = deviceRequest(*origin_, endpoint, *token_, &body);
    Sent sent{generation_, std::move(endpoint), *origin_, std::move(body)};
    requestTask_ = http_.send(std::move(request));
    std::weak_ptr<bool> alive = alive_;
    requestTask_.onDone([this, alive, reply = requestTask_, sent = std::move(sent)] {
        if (!alive.expired()) handleReply(sent, reply);
    });
}

void TernHollowCommands::handleReply(const Sent& sent, const base::Task<platform::HttpResponse>& reply) {
    if (sent.generation != generation_) return;
    busy_ = false;
    requestTask_ = {};
    int status = 0;
    std::string body;
    try {
        const auto& response = reply.get();
        status = response.status;
        body = response.body;
    } catch (const base::Error&) {
        requestFailed(0);
        return;
    } catch (const base::Cancelled&) {
        return;
    }
    if (status != 200 || body.empty()) {
        requestFailed(status);
        return;
    }
    auto parsed = base::parseJson(body);
    if (!parsed || !parsed->is_object()) {
        requestFailed(200);
        return;
    }
    if (sent.endpoint == "poll") {
        handlePollReply(sent, *parsed);
        return;
    }
    auto stopRequested = base::boolAt(*parsed, "stop");
    if (!base::stringAt(*parsed, "state") || !stopRequested) {
        invalidReply();
        return;
    }
    if (*stopRequested) cancelRunner();
    if (base::stringAt(sent.body, "state") == "running") return;
    pendingResult_.reset();
    reportDeadline_.reset();
}

void TernHollowCommands::handlePollReply(const Sent& sent, const json& reply) {
    if (auto text = base::stringAt(reply, "public_origin")) {
        if (auto url = base::Url::parse(*text); url && isPublicOrigin(*url)) {
            diagnosticsServer_ = DiagnosticsServer{sent.origin, *url};
        }
    }
    auto command = reply.find("command");
    if (command != reply.end() && command->is_object()) {
        execute(*command, base::numberAt(reply, "server_time"));
    } else if (command != reply.end() && command->is_null()) {
        setTitle("Quillon commands: Ready · " + hostOf(sent.origin));
    } else {
        invalidReply();
    }
}

void TernHollowCommands::requestFailed(int status) {
    cancelRunner();
    setTitle("Quillon commands: Disconnected · retrying");
    if (status == 401 || status == 403) {
        disconnect();
        setTitle("Quillon commands: Access expired · pair again");
    }
}

void TernHollowCommands::invalidReply() {
    cancelRunner();
    setTitle("Quillon commands: Invalid server response");
    stop();
}

void TernHollowCommands::cancelRunner() {
    if (runner_) th_command_cancel(runner_);
}

// Commands ---------------------------------------------------------------------------------------

void TernHollowCommands::execute(const json& command, std::optional<double> serverTime) {
    auto id = base::stringAt(command, "id");
    auto text = base::stringAt(command, "command");
    auto cwd = base::stringAt(command, "cwd");
    auto deadline = base::numberAt(command, "deadline");
    if (runner_ || !root_ || !id || !isCommandId(*id) || !text || !cwd || !deadline || !serverTime) {
        refuse();
        return;
    }
    auto folder = resolveWorkingFolder(*root_, *cwd);
    double allowed = allowedTime(*deadline, *serverTime).count();
    if (!folder || !(allowed > 0)) {
        pendingResult_ = json{{"id", *id},
                              {"state", "failed"},
                              {"error", "Working folder is unavailable or command deadline elapsed."},
                              {"output", ""}};
        reportDeadline_ = base::mainLoop().now() + reportWindow;
        return;
    }
    if (text->starts_with(appActionPrefix)) {
        runAppAction(command, text->substr(appActionPrefix.size()), allowed);
    } else {
        runShellCommand(command, *text, *folder, allowed);
    }
}

void TernHollowCommands::refuse() {
    stop();
    setTitle("Quillon commands: Invalid command");
}

void TernHollowCommands::runShellCommand(const json& command, const std::string& text,
                                         const std::filesystem::path& folder, double allowed) {
    SharedRecord record(th_command_create(), th_command_destroy);
    if (!record) {
        stop();
        return;
    }
    runner_ = record.get();
    runnerGeneration_ = generation_;
    active_ = command;
    journal(command);
    setTitle("Quillon commands: Running · " + prefix8(command["id"].get<std::string>()));

    std::weak_ptr<bool> alive = alive_;
    std::uint64_t generation = generation_;
    commandQueue_.submit([this, alive, record, text, folder = folder.native(), allowed, command, generation] {
        int32_t result = th_command_run_n(record.get(), text.data(), text.size(), folder.data(), folder.size(), allowed);
        // The record travels with the completion, so it is freed even when the completion never runs.
        base::mainLoop().post([this, alive, record, result, command, generation] {
            if (!alive.expired()) finishShellCommand(record, result, command, generation);
        });
    });
}

void TernHollowCommands::finishShellCommand(SharedRecord record, int32_t result, const json& command,
                                            std::uint64_t generation) {
    std::string text = output();
    runner_ = nullptr;
    active_.reset();
    record.reset();
    const std::string id = command["id"].get<std::string>();
    json outcome = {{"id", id},
                    {"state", stateOf(result)},
                    {"output", text},
                    {"exit_code", result},
                    {"finished_local", base::mainLoop().now().count()}};
    if (result != 0) outcome["error"] = errorOf(result);
    journal(merged(command, outcome));
    if (generation != generation_) return;
    setTitle("Quillon commands: " + outcome["state"].get<std::string>() + " · " + prefix8(id));
    deliver(std::move(outcome));
}

void TernHollowCommands::runAppAction(const json& command, std::string action, double allowed) {
    std::uint64_t generation = generation_;
    auto answered = std::make_shared<bool>(false);
    if (!appAction) {
        finishAppAction(answered, generation, command, false, "");
        return;
    }
    appActionPending_ = true;
    std::weak_ptr<bool> alive = alive_;
    double limit = std::min(allowed, longestAppAction);
    std::string late = "App action did not finish within " +
                       std::to_string(static_cast<long long>(std::floor(limit))) + " seconds.";
    appActionWatchdog_ = base::mainLoop().after(base::Seconds(limit), [this, alive, answered, generation, command, late] {
        if (!alive.expired()) finishAppAction(answered, generation, command, false, late);
    });
    appAction(std::move(action), [this, alive, answered, generation, command](bool success, std::string text) {
        base::mainLoop().post([this, alive, answered, generation, command, success, text = std::move(text)] {
            if (!alive.expired()) finishAppAction(answered, generation, command, success, text);
        });
    });
}

void TernHollowCommands::finishAppAction(const std::shared_ptr<bool>& answered, std::uint64_t generation,
                                         const json& command, bool success, const std::string& text) {
    if (*answered) return;
    *answered = true;
    appActionPending_ = false;
    appActionWatchdog_.cancel();
    json outcome = {{"id", command["id"]},
                    {"state", success ? "completed" : "failed"},
                    {"output", text},
                    {"exit_code", success ? 0 : 1},
                    {"finished_local", base::mainLoop().now().count()}};
    if (!success) outcome["error"] = text.empty() ? "Unknown app action." : text;
    journal(merged(command, outcome));
    if (generation == generation_) deliver(std::move(outcome));
}

void TernHollowCommands::deliver(json result) {
    pendingResult_ = std::move(result);
    reportDeadline_ = base::mainLoop().now() + reportWindow;
    tick();
}

std::string TernHollowCommands::output() const {
    if (!runner_) return "";
    std::vector<char> buffer(TH_COMMAND_CAPACITY, 0);
    size_t copied = th_command_output(runner_, buffer.data(), buffer.size());
    return commandOutputText(std::string_view(buffer.data(), copied));
}

void TernHollowCommands::journal(const json& record) {
    try {
        base::ensurePrivateDirectory(logs_);
        std::string name = base::stringAt(record, "id").value_or(base::Uuid::random().text());
        std::string data = record.dump(2, ' ', false, json::error_handler_t::replace);
        base::writeFileAtomically(logs_ / (name + ".json"), data, 0600);
    } catch (const std::exception&) {
        setTitle("Quillon commands: Cannot save activity");
    }
}

}  // namespace commands
