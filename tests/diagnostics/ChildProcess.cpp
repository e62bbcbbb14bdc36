// The child processes of the diagnostics tests, each a fresh process of its own (a fork of a
// threaded test could inherit a lock held by another of its threads):
//   crash FOLDER  installs the crash writer into FOLDER and then faults, as the application would crash;
//   spin          keeps four threads busy until killed, well above one processor's worth even
//                 on a machine that is busy itself.

#include <sys/mman.h>

#include <cstring>
#include <thread>

#include "base/SystemVersion.h"
#include "platform/linux/CrashWriter.h"

namespace {

[[noreturn]] void spin() {
    volatile unsigned n = 0;
    for (;;) n = n + 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "crash") == 0) {
        if (!platform::linux_impl::CrashWriter::install(
                argv[2], {"com.ternhollow.companion", "2.1.0", "TernHollowCompanion", "Linux " + base::systemVersion()})) {
            return 3;
        }
        // A real fault: a store into a page that may not be written, which the sanitizers let through.
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "spin") == 0) {
        for (int i = 0; i < 3; ++i) std::thread(spin).detach();
        spin();
    }
    return 2;
}
