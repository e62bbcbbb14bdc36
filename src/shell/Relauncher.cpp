/*
 * Turns a bundle and its launch arguments into a shell command line tied to this process's id,
 * then starts it.
 */
#include "shell/Relauncher.h"

#include <unistd.h>

#include "base/Error.h"
#include "shell/ProcessGlobals.h"

namespace shell {

std::vector<std::string> Relauncher::scriptArguments(const std::filesystem::path& bundle,
                                                     const std::vector<std::string>& arguments, long processId) {
    // After `-c` and the script, sh takes the next word as $0, so the process id becomes $1, the
    // opener $2 and the bundle $3.
    std::vector<std::string> words{"-c", std::string(relaunchScript), scriptName, std::to_string(processId),
                                   (bundle / opener).string(), bundle.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return words;
}

bool Relauncher::start(const std::filesystem::path& bundle, const std::vector<std::string>& arguments) {
    try {
        processes_.start(shell, scriptArguments(bundle, arguments, static_cast<long>(getpid())));
        return true;
    } catch (const base::Error&) {
        return false;
    }
}

}  // namespace shell
