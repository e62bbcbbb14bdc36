#pragma once

#include <chrono>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace platform::linux_impl {

// Settles, before an application registers on the session bus, which process runs it: this one,
// once it owns the application's name, or the instance that owns the name and takes this launch's
// command line. An owner that does not take it (an instance that is ending and refuses it, one
// whose objects have already gone, one that no longer answers, any other client holding the name)
// is waited for, up to `endingWait`, instead of being taken for the running application.
//
// The command line travels as GApplication's own launches send it (org.gtk.Application's
// CommandLine), so a running instance of any version takes it. Only the launching side is ours:
// GApplication's own fails at once when the owner serves no application there, and waits for an
// answer without bound. A process that takes the name here holds it on the session connection
// that GApplication then registers on, and GApplication finds that it already owns it.
class UniqueInstance {
public:
    // An instance that is ending lets go of its name once its process has gone; the relaunch script
    // waits as long for the process before it kills it.
    static constexpr std::chrono::seconds endingWait{10};
    // The exit status with which an ending instance refuses a later launch's command line: that
    // launch waits for the name instead of exiting with it (EX_TEMPFAIL).
    static constexpr int endingStatus = 75;

    enum class Outcome {
        primary,     // this process owns the name: the application registers as its one instance
        handedOver,  // the running instance took the command line and answered with `status()`
        stillHeld,   // the name stayed with an owner that did not take the command line
        noBus,       // no session bus: the application runs on its own, as GApplication then does
    };

    // Waits up to `wait` for the outcome. `arguments` is the launch's argument vector, program first.
    UniqueInstance(const std::string& name, const std::vector<std::string>& arguments,
                   std::chrono::milliseconds wait = endingWait);
    // Gives up this object's hold on the shared session connection; GApplication holds its own
    // once it has registered, and the name stays with the connection.
    ~UniqueInstance();
    UniqueInstance(const UniqueInstance&) = delete;
    UniqueInstance& operator=(const UniqueInstance&) = delete;

    Outcome outcome() const { return outcome_; }
    int status() const { return status_; }

    // The object path under which GApplication serves `name`.
    static std::string objectPath(const std::string& name);

private:
    GDBusConnection* bus_ = nullptr;
    Outcome outcome_ = Outcome::noBus;
    int status_ = 0;
};

}  // namespace platform::linux_impl
