#pragma once

#include <gio/gio.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace platform::gtk {

// Trust in an extra certificate authority for loopback servers only (127.0.0.0/8 and ::1), as
// development stacks and tests use: a certificate the engine refused is accepted when the host is a
// loopback address and the certificate verifies, for that host, against the authority file. Any
// other host, or any certificate that does not verify, stays refused. Without a file nothing is
// trusted. Main thread only.
class GtkLoopbackTrust {
public:
    // The authority file, or none; a file that cannot be read trusts nothing.
    explicit GtkLoopbackTrust(const std::optional<std::filesystem::path>& authorityFile);
    ~GtkLoopbackTrust();
    GtkLoopbackTrust(const GtkLoopbackTrust&) = delete;
    GtkLoopbackTrust& operator=(const GtkLoopbackTrust&) = delete;

    // The host of `url` (no IPv6 brackets) when `certificate` is to be accepted for it.
    std::optional<std::string> trustedHost(const std::string& url, GTlsCertificate* certificate) const;

    // 127.0.0.0/8 and ::1 written as addresses; names such as "localhost" are not loopback here.
    static bool isLoopbackAddress(const std::string& host);

    bool enabled() const { return database_ != nullptr; }
    // The host (no brackets) and port of an https `url` on a literal loopback address.
    static std::optional<std::pair<std::string, int>> loopbackServer(const std::string& url);

private:
    GTlsDatabase* database_ = nullptr;
};

}  // namespace platform::gtk
