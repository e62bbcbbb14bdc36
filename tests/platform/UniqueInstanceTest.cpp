/*
 * Launches an application's single-instance check on a private session bus and looks at its three
 * outcomes: the name taken, the command line handed to the owner, or the name still held after the
 * wait. The other side is played by an owner on its own connection, which may serve command lines,
 * refuse them, stay silent or offer no object at all. An owner's thread and the launch in the test
 * run at the same time, so the order in which names are taken, served and released matters
 * throughout.
 */
#include "platform/linux/UniqueInstance.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "support/BusNameHolder.h"
#include "support/PrivateKeyring.h"

namespace {

using namespace std::chrono_literals;
using platform::linux_impl::UniqueInstance;
using testing_support::BusNameHolder;
using Outcome = UniqueInstance::Outcome;

// The give-up test sits through this whole time once for each kind of owner.
constexpr auto wait = 400ms;
// Only a launch that never gives up reaches it.
constexpr auto patience = 60s;

// GDBus checks incoming calls against this description, so the argument types must match what a
// launch sends. Arguments travel as byte strings (aay), which need not be valid UTF-8.
const char* commandLineInterface = R"(<node><interface name='org.gtk.Application'>
  <method name='CommandLine'>
    <arg type='o' name='path' direction='in'/><arg type='aay' name='arguments' direction='in'/>
    <arg type='a{sv}' name='platform-data' direction='in'/><arg type='i' name='exit-status' direction='out'/>
  </method></interface></node>)";

// A running instance of the application on a connection of its own, serving the command line of
// later launches as GApplication does: it answers each with `answer`, and with `letGo` lets go of
// its name after answering, as an instance that refuses a launch while it ends. An answer of
// `never` leaves the launch waiting, as an instance that has stopped serving does.
class RunningInstance {
public:
    static constexpr int never = -1;
    enum class After { keepName, letGo };

    // Returns only once the thread has registered the object and asked for the name, so a launch
    // made next meets a running owner.
    RunningInstance(std::string name, int answer, After after = After::keepName)
        : name_(std::move(name)), answer_(answer), after_(after) {
        std::promise<void> ready;
        thread_ = std::thread([this, &ready] { serve(ready); });
        ready.get_future().get();
    }

    // Ending the loop lets serve() do its own cleanup, and the join keeps the members it uses
    // alive until then.
    ~RunningInstance() {
        g_main_loop_quit(loop_);
        thread_.join();
    }

    std::vector<std::vector<std::string>> commandLines() {
        std::lock_guard lock(mutex_);
        return commandLines_;
    }

private:
    void serve(std::promise<void>& ready) {
        GMainContext* context = g_main_context_new();
        // GDBus delivers method calls to the context that was the thread's default at
        // registration. Pushing this one first makes commandLine() run on this thread, inside the
        // loop below.
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, false);
        // A connection of its own gives this instance a unique name of its own, so the bus sees it
        // as a different client from the launch. The message bus flag is needed for the greeting
        // that assigns that name.
        connection_ = g_dbus_connection_new_for_address_sync(
            testing_support::PrivateKeyring::busAddress().c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(commandLineInterface, nullptr);
        // A C callback cannot capture, so the instance comes in as the user data given at
        // registration.
        static const GDBusInterfaceVTable vtable{
            .method_call = +[](GDBusConnection*, const char*, const char*, const char*, const char*,
                               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
                static_cast<RunningInstance*>(self)->commandLine(parameters, invocation);
            },
            .get_property = nullptr,
            .set_property = nullptr,
            .padding = {},
        };
        // The object is registered before the name is requested; otherwise a launch could find the
        // name owned and nothing behind it.
        g_dbus_connection_register_object(connection_, UniqueInstance::objectPath(name_).c_str(), node->interfaces[0],
                                          &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        // Without the do-not-queue flag a request for a held name would wait in line on the bus
        // instead of failing at once.
        request("RequestName", g_variant_new("(su)", name_.c_str(), guint32(G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE)));
        ready.set_value();
        g_main_loop_run(loop_);
        // Calls held back for `never` are answered only now, after the loop. Returning an error
        // also gives up the reference to the invocation.
        for (auto* invocation : waiting_) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "gone");
        }
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    void commandLine(GVariant* parameters, GDBusMethodInvocation* invocation) {
        GVariant* arguments = g_variant_get_child_value(parameters, 1);
        gsize count = 0;
        // Only the array is new memory; its strings still point into `arguments`. They are copied
        // under the lock before either is released.
        const gchar** argv = g_variant_get_bytestring_array(arguments, &count);
        {
            std::lock_guard lock(mutex_);
            commandLines_.emplace_back(argv, argv + count);
        }
        g_free(argv);
        g_variant_unref(arguments);
        if (answer_ == never) {
            waiting_.push_back(invocation);
            return;
        }
        // The answer is sent before the name is released, so the launch gets its refusal from an
        // instance that still owns the name.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", answer_));
        if (after_ == After::letGo) request("ReleaseName", g_variant_new("(s)", name_.c_str()));
    }

    void request(const char* method, GVariant* parameters) {
        GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", method, parameters, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
    }

    std::string name_;
    int answer_;
    After after_;
    // Used only on the serving thread, so it needs no lock, unlike commandLines_, which tests read
    // from theirs.
    std::vector<GDBusMethodInvocation*> waiting_;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::vector<std::string>> commandLines_;
};

// Lets go of the holder's name once a launch has tried it.
class LetGoOnceTried {
public:
    // Looks every 5 ms for a first call to the holder, the sign that a launch has met it. Only
    // then is the name released, so the launch has to come back for it. Stopping or reaching the
    // deadline also ends the loop, so the thread can always be joined.
    explicit LetGoOnceTried(BusNameHolder& holder)
        : thread_([&holder, this] {
              for (auto deadline = std::chrono::steady_clock::now() + patience;
                   !stop_ && holder.callsReceived() == 0 && std::chrono::steady_clock::now() < deadline;) {
                  std::this_thread::sleep_for(5ms);
              }
              holder.release();
          }) {}
    ~LetGoOnceTried() {
        stop_ = true;
        thread_.join();
    }

private:
    // Must stay before the thread: members are built in this order, and the thread reads the flag
    // as soon as it starts.
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// Each case on a name of its own: a name this process took stays with its connection.
std::string freshName() {
    // In a process with id 4242 the first name ends in instance4242_0 and the second in
    // instance4242_1.
    static int next = 0;
    return "com.ternhollow.test.instance" + std::to_string(getpid()) + "_" + std::to_string(next++);
}

std::optional<std::string> ownerOf(const std::string& name) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // The bus answers a name without an owner with an error, so there is no reply and the result
    // stays empty. The &s format only borrows the text, hence the copy before the reply is
    // released.
    std::optional<std::string> owner;
    if (reply) {
        const char* unique = nullptr;
        g_variant_get(reply, "(&s)", &unique);
        owner = unique;
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owner;
}

// This is the name the bus reports as owner of whatever the shared connection holds, so comparing
// it with ownerOf() tells whether this process took a name.
std::string ownUniqueName() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    std::string name = g_dbus_connection_get_unique_name(bus);
    g_object_unref(bus);
    return name;
}

class UniqueInstanceTest : public testing::Test {
protected:
    // Declared before `shared`, which needs the bus at its own construction. The destructor's body
    // lets the connection go before this member ends the bus.
    testing_support::PrivateKeyring bus{testing_support::PrivateKeyring::Peer::none};
    // Keeps the shared connection, and with it the names it took, for the test's length.
    GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const std::vector<std::string> arguments{"/opt/Quillon.app/bin/TernHollowCompanion", "--ternhollow-origin",
                                             "https://127.0.0.1:8443", "two words"};

    ~UniqueInstanceTest() override { g_object_unref(shared); }
};

TEST_F(UniqueInstanceTest, AFreeNameIsTaken) {
    const auto name = freshName();
    const UniqueInstance instance(name, arguments, wait);
    EXPECT_EQ(instance.outcome(), Outcome::primary);
    EXPECT_EQ(ownerOf(name), ownUniqueName());
}

// The running instance takes the command line as GApplication's own launches send it; its answer
// is the launch's exit status.
TEST_F(UniqueInstanceTest, ARunningInstanceTakesTheCommandLine) {
    // Two different answers, so that a status stuck at 0 would not pass.
    for (const int answer : {0, 4}) {
        const auto name = freshName();
        RunningInstance running(name, answer);
        const UniqueInstance instance(name, arguments, wait);
        EXPECT_EQ(instance.outcome(), Outcome::handedOver);
        EXPECT_EQ(instance.status(), answer);
        EXPECT_EQ(running.commandLines(), std::vector<std::vector<std::string>>{arguments});
    }
}

// An owner that does not take the command line is waited for: the name is taken once it lets go.
TEST_F(UniqueInstanceTest, ALaunchWaitsForAnOwnerThatDoesNotTakeItsCommandLine) {
    {
        SCOPED_TRACE("an owner that serves nothing under the name");
        const auto name = freshName();
        BusNameHolder holder(name);
        holder.take();
        // Declared after the holder, so its thread is joined before the holder it refers to is
        // gone.
        LetGoOnceTried letGo(holder);
        const UniqueInstance instance(name, arguments, patience);
        EXPECT_EQ(instance.outcome(), Outcome::primary);
        EXPECT_EQ(ownerOf(name), ownUniqueName());
    }
    {
        SCOPED_TRACE("an instance that refuses the launch as it ends");
        const auto name = freshName();
        RunningInstance ending(name, UniqueInstance::endingStatus, RunningInstance::After::letGo);
        const UniqueInstance instance(name, arguments, patience);
        EXPECT_EQ(instance.outcome(), Outcome::primary);
        // One refusal is enough: the name is free by the next try, so the launch takes it without
        // sending its command line again.
        EXPECT_EQ(ending.commandLines().size(), 1u);
    }
}

// A name that stays with such an owner is given up on after the wait, also when the owner keeps
// the launch waiting for an answer.
TEST_F(UniqueInstanceTest, ANameThatStaysHeldIsGivenUpOnAfterTheWait) {
    struct Case {
        const char* owner;
        // The owners have unrelated types. A shared_ptr<void> can hold either and still destroys
        // it as what it was made.
        std::function<std::shared_ptr<void>(const std::string&)> hold;
    };
    const Case cases[] = {
        {"serves nothing", [](const std::string& name) {
             auto holder = std::make_shared<BusNameHolder>(name);
             holder->take();
             return holder;
         }},
        {"refuses every launch", [](const std::string& name) {
             return std::make_shared<RunningInstance>(name, UniqueInstance::endingStatus);
         }},
        {"never answers", [](const std::string& name) {
             return std::make_shared<RunningInstance>(name, RunningInstance::never);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.owner);
        const auto name = freshName();
        const auto owner = c.hold(name);
        const auto startedAt = std::chrono::steady_clock::now();
        const UniqueInstance instance(name, arguments, wait);
        const auto took = std::chrono::steady_clock::now() - startedAt;
        EXPECT_EQ(instance.outcome(), Outcome::stillHeld);
        // With a wait of 400 ms the launch must take at least 400 ms and less than 5.4 s. The
        // upper bound catches a launch that hangs on the owner that never answers.
        EXPECT_GE(took, wait);
        EXPECT_LT(took, wait + 5s);
        EXPECT_NE(ownerOf(name), ownUniqueName());
    }
}

}  // namespace
