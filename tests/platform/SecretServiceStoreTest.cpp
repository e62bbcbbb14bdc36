/*
 * Drives the secret store against a private session bus, with a keyring on it, with none, or with
 * no bus at all. Calls return tasks, which the tests finish by turning a manual loop, and failures
 * come out of the task as errors whose code tells a locked keyring from an absent one. What was
 * really stored is checked from outside as well, by asking a separate keyring client and by
 * looking for files in the data folder.
 */
#include "platform/linux/SecretServiceStore.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/linux/ChildProcessTool.h"
#include "support/ManualLoop.h"
#include "support/PrivateKeyring.h"
#include "support/TempHome.h"

namespace {

using testing_support::PrivateKeyring;

const char* service = "com.ternhollow.companion.connection";

// Every call of `store` fails with `code`, and without a keyring with the text the user is shown.
void expectEveryCallFails(platform::SecretStore& store, testing_support::ManualLoop& loop,
                          platform::SecretStoreError code) {
    // A read gives a value, so a small coroutine wraps it and drops the result; the three calls
    // then have one type and share one loop. All are made before the first is waited for.
    const base::Task<void> calls[] = {
        [&]() -> base::Task<void> { co_await store.read(service, "connection"); }(),
        store.replace(service, "connection", "secret"),
        store.remove(service, "connection"),
    };
    for (const auto& call : calls) {
        ASSERT_TRUE(loop.runUntil([&] { return call.done(); }));
        try {
            call.get();
            ADD_FAILURE() << "a call succeeded";
        } catch (const base::Error& error) {
            EXPECT_EQ(error.domain(), "Keychain");
            EXPECT_EQ(error.code(), static_cast<int>(code));
            if (code == platform::SecretStoreError::unavailable) {
                EXPECT_EQ(error.message(), platform::secretStoreUnavailableText);
            }
        }
    }
}

class SecretServiceStoreTest : public ::testing::Test {
protected:
    // Turns the loop until the task is done and only then takes its result. A failed call throws
    // from here, which fails the test that awaited it.
    template <class T>
    T await(const base::Task<T>& task) {
        EXPECT_TRUE(loop.runUntil([&] { return task.done(); }));
        if constexpr (std::is_void_v<T>) {
            task.get();
        } else {
            return task.get();
        }
    }

    // How many items of any schema carry these attributes, as another keyring client sees them.
    static int itemsUnder(const std::string& account) {
        const auto found = platform::linux_impl::ChildProcessTool::runBlocking(
            {"/usr/bin/secret-tool", {"search", "--all", "service", service, "account", account}});
        // Each item begins with a line that opens with a bracket. The loop counts those after a
        // line break, and the return adds one for an item at the very start of the output: two
        // items give 1 + 1 = 2, and empty output gives 0.
        int count = 0;
        for (size_t at = 0; (at = found.output.find("\n[", at)) != std::string::npos; ++at) ++count;
        return count + (found.output.starts_with("[") ? 1 : 0);
    }

    testing_support::TempHome home;
    testing_support::ManualLoop loop;
    platform::linux_impl::SecretServiceStore store;
};

class WithKeyring : public SecretServiceStoreTest {
protected:
    // The base fixture is built first, so in these tests the store is older than the keyring it
    // talks to.
    PrivateKeyring keyring{PrivateKeyring::Peer::keyring};
};

TEST_F(WithKeyring, StoresReplacesReadsAndDeletes) {
    EXPECT_EQ(await(store.read(service, "connection")), std::nullopt);

    await(store.replace(service, "connection", R"({"origin":"https://a.example"})"));
    EXPECT_EQ(await(store.read(service, "connection")), R"({"origin":"https://a.example"})");

    // Replacing overwrites the item in place; no second item is left behind to shadow it.
    await(store.replace(service, "connection", "second"));
    EXPECT_EQ(await(store.read(service, "connection")), "second");
    EXPECT_EQ(itemsUnder("connection"), 1);

    await(store.remove(service, "connection"));
    EXPECT_EQ(await(store.read(service, "connection")), std::nullopt);
    EXPECT_EQ(itemsUnder("connection"), 0);

    // Deleting what is not there is no failure.
    await(store.remove(service, "connection"));
}

TEST_F(WithKeyring, KeepsAccountsApartAndSecretsByteExact) {
    // The length is passed because the text begins with a zero byte, which would end a C string at
    // once. A hex escape takes in every hex digit after it, so \x00e is the one byte 0e, and the
    // ten bytes are 00 ff 01, the four letters of zero, 0e, n and d.
    const std::string binary("\x00\xff\x01zero\x00end", 10);
    await(store.replace(service, "first", binary));
    await(store.replace(service, "second", "other"));
    // The same account name under another service is a different item, so removing "first" below
    // must not touch it.
    await(store.replace("another.service", "first", "elsewhere"));

    EXPECT_EQ(await(store.read(service, "first")), binary);
    await(store.remove(service, "first"));
    EXPECT_EQ(await(store.read(service, "first")), std::nullopt);
    EXPECT_EQ(await(store.read(service, "second")), "other");
    EXPECT_EQ(await(store.read("another.service", "first")), "elsewhere");
}

TEST_F(WithKeyring, CallsLandInTheOrderTheyWereMade) {
    // Nobody waits in between, as a disconnect followed by a new pairing does not.
    await(store.replace(service, "connection", "old"));
    auto removed = store.remove(service, "connection");
    auto stored = store.replace(service, "connection", "new");
    auto read = store.read(service, "connection");
    // Waiting for the second call must be enough to find the first one done. A removal that ran
    // late would take the new secret with it.
    await(stored);
    EXPECT_TRUE(removed.done());
    EXPECT_EQ(await(read), "new");
}

TEST_F(WithKeyring, ReportsALockedKeyringAsLockedNotAsEmpty) {
    await(store.replace(service, "connection", "kept"));
    // A separate program sets the lock, not the store, so the store has to notice it in a keyring
    // it has just written to.
    const auto lock = platform::linux_impl::ChildProcessTool::runBlocking(
        {"/usr/bin/gdbus",
         {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets", "--method",
          "org.freedesktop.Secret.Service.Lock", "['/org/freedesktop/secrets/collection/login']"}});
    ASSERT_EQ(lock.status, 0) << lock.errorOutput;

    // Nobody can answer the unlock prompt here, so the keyring stays locked.
    expectEveryCallFails(store, loop, platform::SecretStoreError::locked);
    // The failed replace and remove must also have left the earlier item in place.
    EXPECT_EQ(itemsUnder("connection"), 1);
}

TEST_F(SecretServiceStoreTest, FailsClearlyWhenNoKeyringRunsOnTheBus) {
    PrivateKeyring bus(PrivateKeyring::Peer::none);
    expectEveryCallFails(store, loop, platform::SecretStoreError::unavailable);
    // Nothing went to a file instead.
    EXPECT_TRUE(std::filesystem::is_empty(home.dataHome()));
}

TEST_F(SecretServiceStoreTest, ServesAKeyringThatStartedLate) {
    {
        // This block ends the first bus before the next one starts. The same store meets both, so
        // its earlier failure must not stick.
        PrivateKeyring bus(PrivateKeyring::Peer::none);
        expectEveryCallFails(store, loop, platform::SecretStoreError::unavailable);
    }
    PrivateKeyring keyring;
    await(store.replace(service, "connection", "late"));
    EXPECT_EQ(await(store.read(service, "connection")), "late");
}

// In a process of its own, since GLib's shared connection keeps to the first bus it meets.
TEST(SecretServiceStoreWithoutBus, FailsClearly) {
    // This style starts the test program afresh for the child instead of only forking, so the
    // child inherits no connection that an earlier test opened.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            testing_support::TempHome home;
            testing_support::ManualLoop loop;
            setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home.root() / "no-bus").string()).c_str(), 1);
            platform::linux_impl::SecretServiceStore store;
            expectEveryCallFails(store, loop, platform::SecretStoreError::unavailable);
            const bool nothingStored = std::filesystem::is_empty(home.dataHome());
            std::exit(::testing::Test::HasFailure() || !nothingStored ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
