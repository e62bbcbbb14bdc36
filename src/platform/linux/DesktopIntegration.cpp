/*
 * Puts the application's desktop entry and icons from a bundle into a data home, and makes that
 * entry the default handler for a URL scheme. Installing rewrites the bundle's entry so that it
 * starts the given program, then mirrors the icon tree, touching only files whose bytes differ; a
 * repeat run with nothing new therefore reports `unchanged`. Registration looks the entry up
 * through GIO by its file name, so the entry has to be installed where GIO searches before that
 * step can succeed.
 */
#include "platform/linux/DesktopIntegration.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <sstream>
#include <system_error>

#include "base/AtomicFile.h"
#include "base/Error.h"

namespace platform::linux_impl {

namespace {

constexpr mode_t sharedFileMode = 0644;

// The characters after which an Exec argument must be quoted.
constexpr std::string_view reservedInExec = " \t\n\"'\\><~|&;$*?#`()";

std::string entryFileName() { return std::string(DesktopIntegration::applicationId) + ".desktop"; }

// A desktop-entry string value: backslash and control characters escaped.
std::string stringValue(std::string_view text) {
    std::string value;
    for (char c : text) {
        switch (c) {
        case '\\': value += "\\\\"; break;
        case '\n': value += "\\n"; break;
        case '\t': value += "\\t"; break;
        case '\r': value += "\\r"; break;
        default: value += c;
        }
    }
    return value;
}

// Writes `bytes` to `target` unless it already holds them; true when it wrote.
bool writeIfDifferent(const std::filesystem::path& target, const std::string& bytes) {
    // A target for which readFile yields nothing compares unequal, so a first install takes the
    // writing path.
    if (base::readFile(target) == bytes) return false;
    std::filesystem::create_directories(target.parent_path());
    base::writeFileAtomically(target, bytes, sharedFileMode);
    return true;
}

}  // namespace

DesktopIntegration::DesktopIntegration(std::filesystem::path bundle, std::filesystem::path program)
    : bundle_(std::move(bundle)), program_(std::move(program)) {}

// Applies three layers in a fixed order: '%' is doubled, the word is quoted if it holds a reserved
// character, and the result is escaped as a string value. A reader undoes them in reverse, so a
// backslash added by quoting is itself doubled: /opt/a$b becomes "/opt/a\\$b" with its quotes,
// while /opt/50% needs none and becomes /opt/50%%.
std::string DesktopIntegration::execProgram(const std::filesystem::path& program) {
    std::string word;
    for (char c : program.string()) {
        if (c == '%') word += '%';  // field codes start with '%'
        word += c;
    }
    if (word.find_first_of(reservedInExec) != std::string::npos) {
        std::string quoted = "\"";
        for (char c : word) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
            quoted += c;
        }
        word = quoted + "\"";
    }
    return stringValue(word);
}

std::string DesktopIntegration::entryFor(std::string_view bundleEntry, const std::filesystem::path& program) {
    std::istringstream lines{std::string(bundleEntry)};
    std::string entry, line;
    while (std::getline(lines, line)) {
        if (line.starts_with("Exec=")) {
            // Only the program changes; the field codes after it stay as the bundle gives them.
            const auto space = line.find(' ');
            // The tail keeps its leading space: `Exec=app %U` with /opt/app gives `Exec=/opt/app
            // %U`. Without a space there are no arguments to carry over.
            line = "Exec=" + execProgram(program) + (space == std::string::npos ? "" : line.substr(space));
            entry += line + "\n";
            // TryExec is a plain path, not a command line, so it gets string escaping but neither
            // quotes nor doubled '%'.
            entry += "TryExec=" + stringValue(program.string()) + "\n";
            continue;
        }
        // The bundle's own value is dropped because one naming the real program is written beside
        // Exec.
        if (line.starts_with("TryExec=")) continue;
        entry += line + "\n";
    }
    return entry;
}

DesktopIntegration::Outcome DesktopIntegration::install(const std::filesystem::path& dataHome) const {
    // Desktop entries are UTF-8; a program path that is not cannot be named in one.
    const std::string programText = program_.string();
    if (!g_utf8_validate(programText.c_str(), static_cast<gssize>(programText.size()), nullptr)) return Outcome::failed;
    try {
        const auto share = bundle_ / "share";
        const auto bundleEntry = base::readFile(share / "applications" / entryFileName());
        if (!bundleEntry) return Outcome::failed;
        bool changed = writeIfDifferent(dataHome / "applications" / entryFileName(), entryFor(*bundleEntry, program_));

        std::error_code error;
        const auto icons = share / "icons";
        // The error_code overloads end the loop on a failed open or step, and the check after it
        // reports that; files already written stay in place.
        for (auto it = std::filesystem::recursive_directory_iterator(icons, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (!it->is_regular_file()) continue;
            auto bytes = base::readFile(it->path());
            // The write stands left of `||` so that it still runs once `changed` is true; swapped,
            // short-circuiting would skip every icon after the first change.
            if (bytes) changed = writeIfDifferent(dataHome / "icons" / it->path().lexically_relative(icons), *bytes) || changed;
        }
        if (error) return Outcome::failed;
        return changed ? Outcome::changed : Outcome::unchanged;
    } catch (const base::Error&) {
        return Outcome::failed;
    } catch (const std::filesystem::filesystem_error&) {
        return Outcome::failed;
    }
}

DesktopIntegration::Outcome DesktopIntegration::registerSchemeHandler() {
    // GIO returns null when it finds no such entry or the program it names cannot be found.
    GDesktopAppInfo* ours = g_desktop_app_info_new(entryFileName().c_str());
    if (!ours) return Outcome::failed;
    Outcome outcome = Outcome::unchanged;
    GAppInfo* current = g_app_info_get_default_for_type(schemeType, FALSE);
    const char* currentId = current ? g_app_info_get_id(current) : nullptr;
    // An existing default is left alone if it is already this entry, which avoids rewriting the
    // user's associations. The id belongs to `current`, so that is released only after the
    // comparison.
    if (!currentId || entryFileName() != currentId) {
        GError* error = nullptr;
        outcome = g_app_info_set_as_default_for_type(G_APP_INFO(ours), schemeType, &error) ? Outcome::changed
                                                                                           : Outcome::failed;
        g_clear_error(&error);
    }
    if (current) g_object_unref(current);
    g_object_unref(ours);
    return outcome;
}

}  // namespace platform::linux_impl
