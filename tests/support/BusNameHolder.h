#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace testing_support {

// A client of the test's session bus that holds a well-known name and serves nothing under it, as
// an application instance does while it ends: after its objects have gone, before the bus has let
// go of its name. Method calls that reach it are counted (the bus library answers each with an
// error), so a test can tell that a launch has tried the name. It has a connection of its own, so
// the name goes with `release()` or with the object.
class BusNameHolder {
public:
    // Connects; the name is taken by `take` or `queue`.
    explicit BusNameHolder(std::string name);
    ~BusNameHolder();
    BusNameHolder(const BusNameHolder&) = delete;
    BusNameHolder& operator=(const BusNameHolder&) = delete;

    // Takes the name, which must be free.
    void take();
    // Waits in line behind the name's owner: the holder owns it as soon as that one lets go.
    void queue();

    // This holder owns the name now.
    bool holds() const;
    // Method calls addressed to the holder so far.
    int callsReceived() const { return calls_->load(); }
    // Lets go of the name, or leaves the line for it.
    void release();

    // The process that owns `name` on the bus, if any.
    std::optional<pid_t> ownerProcess() const;

private:
    void request(bool queued);

    std::string name_;
    GDBusConnection* connection_ = nullptr;
    unsigned filter_ = 0;
    // Shared with the bus library's thread, which may still run the filter while the object goes.
    std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace testing_support
