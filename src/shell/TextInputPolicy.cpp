#include "shell/TextInputPolicy.h"

#include <string>

#include "base/Error.h"

namespace shell::TextInputPolicy {

void install(base::Defaults& defaults) {
    for (auto key : keys) {
        // A value already off is left as it is: every write rewrites the whole store.
        if (defaults.boolean(std::string(key)) == false) continue;
        try {
            defaults.set(std::string(key), false);
        } catch (const base::Error&) {
            // The value stands in memory for this run; the next write stores it.
        }
    }
}

}  // namespace shell::TextInputPolicy
