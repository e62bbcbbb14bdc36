#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/ProcessStarter.h"

namespace shell {

// Starts the relaunch script, which waits for this process to end and then opens a bundle as a
// new instance through the bundle's own opener, `bin/quillon-open`.
class Relauncher {
public:
    static constexpr const char* shell = "/bin/sh";
    static constexpr const char* scriptName = "ternhollow-relaunch";
    static constexpr const char* opener = "bin/quillon-open";

    explicit Relauncher(platform::ProcessStarter& processes) : processes_(processes) {}

    // The shell's arguments: the script, its name, this process's id, the opener, the bundle and
    // then `arguments`, each one word.
    static std::vector<std::string> scriptArguments(const std::filesystem::path& bundle,
                                                    const std::vector<std::string>& arguments, long processId);

    // False when the script could not be started.
    bool start(const std::filesystem::path& bundle, const std::vector<std::string>& arguments);

private:
    platform::ProcessStarter& processes_;
};

}  // namespace shell
