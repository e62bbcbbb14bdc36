#include "shell/AppBundle.h"

#include "base/AtomicFile.h"
#include "base/Error.h"
#include "base/Json.h"

namespace shell {

std::optional<AppBundle> AppBundle::running() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    auto bin = executable.parent_path();
    if (bin.filename() != "bin") return std::nullopt;
    return AppBundle(bin.parent_path());
}

std::string AppBundle::shortVersion() const {
    std::optional<std::string> bytes;
    try {
        bytes = base::readFile(folder_ / "Info.json");
    } catch (const base::Error&) {
    }
    auto info = bytes ? base::parseJson(*bytes) : std::nullopt;
    if (!info) return "unknown";
    return base::stringAt(*info, "CFBundleShortVersionString").value_or("unknown");
}

}  // namespace shell
