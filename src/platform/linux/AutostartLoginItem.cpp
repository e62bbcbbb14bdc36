/*
 * Turns starting at login on and off through one desktop entry file whose presence is the whole
 * state: enabling writes it, disabling unlinks it, and the query tests that it exists without
 * reading it. Each call works out the path again, so no state is cached between them.
 */
#include "platform/linux/AutostartLoginItem.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/AtomicFile.h"
#include "base/Error.h"
#include "base/Xdg.h"

namespace platform::linux_impl {

std::filesystem::path AutostartLoginItem::entryPath() { return base::xdg::configHome() / "autostart" / entryName; }

std::string AutostartLoginItem::entry(const std::filesystem::path& executable) {
    // Exec quotes the path for the desktop's command line; the key file then escapes backslashes.
    std::string quoted = "\"";
    for (char c : executable.string()) {
        // A line break would end the Exec value early and leave the rest of the path as a line of
        // its own.
        if (c == '\n' || c == '\r' || c == '\0') {
            throw base::Error("LoginItem", EINVAL, "The application's path cannot be started at login.");
        }
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
        // Exec reads a percent sign as the start of a field code, so /opt/a%b is written as
        // /opt/a%%b.
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quillon\n"
           "Exec=" + quoted + "\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool AutostartLoginItem::enabled() const {
    std::error_code error;
    try {
        return std::filesystem::exists(entryPath(), error);
    } catch (const base::Error&) {
        return false;
    }
}

void AutostartLoginItem::enable() {
    const auto path = entryPath();
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) throw base::Error("System", error.value(), error.message());
    base::writeFileAtomically(path, entry(executable_), 0644);
}

void AutostartLoginItem::disable() {
    const auto path = entryPath();
    // A file that is already gone counts as success, so disabling twice does not throw.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) throw base::Error("System", errno, std::strerror(errno));
}

}  // namespace platform::linux_impl
