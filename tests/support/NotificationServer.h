#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace testing_support {

// The desktop's notification service, played by the test on its private session bus (see
// PrivateKeyring): it owns "org.freedesktop.Notifications", records every Notify call as the
// service receives it, and clicks a notification's action the way a notification popup does
// (ActionInvoked, then NotificationClosed). It runs on a thread of its own, so it answers whether
// or not the test runs a main loop.
class NotificationServer {
public:
    struct Received {
        std::uint32_t id = 0;  // the id this service gave it
        std::string appName;
        std::uint32_t replacesId = 0;
        std::string appIcon;
        std::string summary;
        std::string body;
        std::vector<std::string> actions;  // key, label, key, label, …
        std::map<std::string, std::string> hints;  // the string and byte hints, as text
        std::int32_t timeout = 0;
    };

    NotificationServer();
    ~NotificationServer();
    NotificationServer(const NotificationServer&) = delete;
    NotificationServer& operator=(const NotificationServer&) = delete;

    // The service owns its name on the bus.
    bool running() const { return running_; }

    std::vector<Received> received() const;
    // Waits until `count` notifications have arrived; the one numbered `count`, or nothing at the
    // limit, which only guards against a hung sender.
    std::optional<Received> waitFor(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(60)) const;

    // The user clicks the action `key` ("default" for the message itself) of notification `id`.
    void click(std::uint32_t id, const std::string& key);

private:
    void run();

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    bool running_ = false;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool ready_ = false;
    std::vector<Received> received_;
    std::uint32_t next_ = 0;
    std::thread thread_;

    friend struct NotificationServerCalls;
};

}  // namespace testing_support
