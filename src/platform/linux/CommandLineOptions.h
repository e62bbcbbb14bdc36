#pragma once

#include <string>
#include <vector>

namespace platform::linux_impl {

// The program's own options, checked with GLib's option parser before anything starts, so that
// "--help", "--version" and a mistyped option answer on the terminal instead of opening windows.
// Arguments that are not options are left for the application (the links it opens).
class CommandLineOptions {
public:
    struct Option {
        std::string name;         // the long name, without "--"
        std::string valueName;    // empty: the option takes no value
        std::string description;
    };

    enum class Verdict { run, printedHelp, printedVersion, refused };

    struct Result {
        Verdict verdict = Verdict::run;
        std::string output;  // for standard output
        std::string error;   // for standard error
        // The arguments with each "--name=value" of an option written as "--name" "value", the
        // one form the application reads.
        std::vector<std::string> arguments;
        // The process's exit status when the verdict is not `run`.
        int status() const { return verdict == Verdict::refused ? 2 : 0; }
    };

    // `arguments` begin with the program name. `version` is the line "--version" prints.
    static Result check(const std::vector<std::string>& arguments, const std::vector<Option>& options,
                        const std::string& summary, const std::string& version);
};

}  // namespace platform::linux_impl
