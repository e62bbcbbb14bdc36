#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform::linux_impl {

// Makes the running bundle the one the desktop knows: its desktop entry, rewritten to start this
// bundle's program, and its icons are copied into the user's data folder (files already the same
// are left alone), and the entry is made the user's handler of "quillon" links through GIO. A
// moved or replaced bundle is picked up by its next start. Nothing here is needed for the
// application itself to run, so failures are reported, never thrown.
class DesktopIntegration {
public:
    static constexpr const char* applicationId = "com.ternhollow.companion";
    static constexpr const char* schemeType = "x-scheme-handler/quillon";

    enum class Outcome { unchanged, changed, failed };

    // `bundle` holds share/applications/<id>.desktop and share/icons/; `program` is the executable
    // the entry starts.
    DesktopIntegration(std::filesystem::path bundle, std::filesystem::path program);

    // Installs the entry under `dataHome`/applications and the icons under `dataHome`/icons.
    Outcome install(const std::filesystem::path& dataHome) const;

    // Makes the installed entry the default handler of the scheme, unless it already is. Reads the
    // user's folders as GLib saw them when it first looked.
    static Outcome registerSchemeHandler();

    // The bundle's entry with Exec and TryExec naming `program`; every other line as it stands.
    static std::string entryFor(std::string_view bundleEntry, const std::filesystem::path& program);

    // `program` as the first word of an Exec value: quoted when it must be, and escaped as a
    // desktop-entry string value.
    static std::string execProgram(const std::filesystem::path& program);

private:
    std::filesystem::path bundle_;
    std::filesystem::path program_;
};

}  // namespace platform::linux_impl
