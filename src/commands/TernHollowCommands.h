#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/Loop.h"
#include "base/Task.h"
#include "base/ThreadPool.h"
#include "base/Url.h"
#include "commands/CommandRunner.h"
#include "commands/CommandsDialogs.h"
#include "commands/MenuItemState.h"
#include "platform/HttpClient.h"
#include "platform/SecretStore.h"

namespace commands {

// The remote-commands agent: pairs this computer with one account of a stack's commands service,
// keeps the pairing only in the keyring, polls the service every 3 s while paired (one request at a
// time), runs the commands it receives one at a time inside the home folder, reports their progress
// and exactly one result each, journals every command it runs into a private folder, and shows its
// state only in the title of its `menu` item. Main thread only.
class TernHollowCommands {
public:
    using Reply = std::function<void(bool success, std::string text)>;
    // Runs an in-app action; may answer later and from any thread, and should answer once.
    using AppAction = std::function<void(std::string action, Reply reply)>;

    // The server's public origin as a poll reply last announced it, with the origin that was polled.
    struct DiagnosticsServer {
        base::Url connection;
        base::Url canonical;
    };

    static constexpr std::string_view service = "com.ternhollow.companion.connection";
    static constexpr std::string_view account = "connection";
    // Why a second pairing is refused while one is live or being saved.
    static constexpr std::string_view alreadyConnectedText =
        "This computer is already connected. Disconnect it before pairing again.";

    // The alert when the activity folder cannot be shown: this, then the reason, this hint and the folder's path.
    static constexpr std::string_view activityNotShownText = "Could not open the command activity folder";
    static constexpr std::string_view activityByHandText = "Open it yourself in a file manager or a terminal:";

    TernHollowCommands(platform::HttpClient& http, platform::SecretStore& secrets, CommandsDialogs& dialogs);
    ~TernHollowCommands();
    TernHollowCommands(const TernHollowCommands&) = delete;
    TernHollowCommands& operator=(const TernHollowCommands&) = delete;

    const MenuItemState& menu() const { return menu_; }
    const MenuItemState& activityMenu() const { return activityMenu_; }
    // Called after the title of `menu` changed, so the main menu can show it.
    std::function<void()> menuChanged;
    // Installed by the shell; without it every in-app action fails.
    AppAction appAction;

    // Restores the pairing from the keyring and, when there is one, starts polling.
    void start();
    // The keyring read `start()` began; invalid before `start()`.
    const base::Task<void>& restoring() const { return restoreTask_; }
    // Ends polling, cancels the request in flight and the running command, drops a waiting result.
    // The pairing stays; safe to call repeatedly.
    void stop();
    // The menu's dialog: pairing with a connection code, or disconnecting when paired.
    base::Task<void> configure();
    // Shows the activity folder; when it cannot be shown, an alert names it and says why.
    void openActivity();
    // Stores the pairing (replacing any stored one) and starts polling. Fails with "Could not save
    // the connection in the keyring." when the keyring refuses; nothing is kept anywhere else then.
    // One pairing at a time: fails with `alreadyConnectedText` while one is live, being saved, or has
    // a command still stopping. A stored pairing restored while this one was being saved is replaced:
    // its polling stops and its token is revoked before the new pairing starts polling.
    base::Task<void> saveConnection(base::Url origin, std::string token);
    // Forgets the pairing here and in the keyring and revokes the token at the server.
    void disconnect();
    // The paired service's public origin, while paired and announced by the current connection.
    std::optional<base::Url> diagnosticsOrigin() const;

    // What the shell reads to decide whether remote work is outstanding.
    const std::optional<std::string>& token() const { return token_; }
    const th_command* runner() const { return runner_; }
    const std::optional<nlohmann::json>& active() const { return active_; }
    const std::optional<nlohmann::json>& pendingResult() const { return pendingResult_; }
    bool appActionPending() const { return appActionPending_; }

    const std::filesystem::path& logs() const { return logs_; }

private:
    struct Sent {
        std::uint64_t generation;
        std::string endpoint;
        base::Url origin;
        nlohmann::json body;
    };
    using SharedRecord = std::shared_ptr<th_command>;

    void setTitle(std::string title);
    void revoke(const base::Url& origin, const std::string& token);
    base::Task<void> restore();
    void activate();
    void tick();
    void send(std::string endpoint, nlohmann::json body);
    void handleReply(const Sent& sent, const base::Task<platform::HttpResponse>& reply);
    void handlePollReply(const Sent& sent, const nlohmann::json& reply);
    void requestFailed(int status);
    void invalidReply();
    void cancelRunner();

    void execute(const nlohmann::json& command, std::optional<double> serverTime);
    void refuse();
    void runShellCommand(const nlohmann::json& command, const std::string& text,
                         const std::filesystem::path& folder, double allowed);
    void finishShellCommand(SharedRecord record, int32_t result, const nlohmann::json& command,
                            std::uint64_t generation);
    void runAppAction(const nlohmann::json& command, std::string action, double allowed);
    void finishAppAction(const std::shared_ptr<bool>& answered, std::uint64_t generation,
                         const nlohmann::json& command, bool success, const std::string& text);
    void deliver(nlohmann::json result);
    std::string output() const;
    void journal(const nlohmann::json& record);

    platform::HttpClient& http_;
    platform::SecretStore& secrets_;
    CommandsDialogs& dialogs_;

    MenuItemState menu_;
    MenuItemState activityMenu_;
    std::optional<base::Url> origin_;
    std::optional<DiagnosticsServer> diagnosticsServer_;
    std::optional<std::string> token_;
    std::optional<std::filesystem::path> root_;
    base::Timer timer_;
    bool busy_ = false;
    std::uint64_t generation_ = 0;
    th_command* runner_ = nullptr;
    std::uint64_t runnerGeneration_ = 0;  // the poll loop the running command came from
    std::optional<nlohmann::json> active_;
    base::Task<platform::HttpResponse> requestTask_;
    std::optional<nlohmann::json> pendingResult_;
    std::optional<base::Seconds> reportDeadline_;  // wall clock
    std::filesystem::path logs_;
    bool appActionPending_ = false;
    base::Timer appActionWatchdog_;
    bool configuring_ = false;
    bool saving_ = false;  // a pairing is being written to the keyring

    base::Task<void> restoreTask_;
    base::Task<void> configureTask_;
    base::Task<CommandsDialogs::Answer> activityAlert_;
    base::Task<void> forgetTask_;
    base::Task<platform::HttpResponse> revokeTask_;
    // Lets callbacks that outlive the agent (replies, command completions) see that it is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Runs the shell commands; its destructor waits for a cancelled run to return.
    base::SerialQueue commandQueue_;
};

}  // namespace commands
