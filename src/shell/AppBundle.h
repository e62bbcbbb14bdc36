#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace shell {

// The application bundle: the folder around the running executable ("bin/TernHollowCompanion"),
// holding Info.json, bin/, lib/ and share/.
class AppBundle {
public:
    explicit AppBundle(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // The bundle of this process: the parent of the "bin" folder the executable runs from, or
    // nothing when it runs from anywhere else.
    static std::optional<AppBundle> running();

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path executable() const { return folder_ / "bin" / "TernHollowCompanion"; }

    // Info.json's "CFBundleShortVersionString" when it is a text; "unknown" when the file, the key
    // or a text value is missing.
    std::string shortVersion() const;

private:
    std::filesystem::path folder_;
};

}  // namespace shell
