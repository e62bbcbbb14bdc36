#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

// A Secret Service keyring of the test's own, with fresh files and its login collection unlocked
// by a throw-away password, on a private session bus; or, with `Peer::none`, that bus with no
// keyring on it, and none that could be started on demand. The keyring and its files go with the
// object. The bus is one per test process (GLib's shared connection binds to the first bus it meets
// and ends the process when that bus goes away): DBUS_SESSION_BUS_ADDRESS points at it from first
// use on, and it is stopped when the process exits. Every daemon also dies with a crashed test.
class PrivateKeyring {
public:
    enum class Peer { keyring, none };

    explicit PrivateKeyring(Peer peer = Peer::keyring);
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    static const std::string& busAddress();

private:
    void stopKeyring();

    std::filesystem::path root_;
    int keyringPid_ = -1;
    int keyringPidfd_ = -1;
};

}  // namespace testing_support
