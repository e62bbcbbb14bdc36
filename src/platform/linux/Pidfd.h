#pragma once

// pidfd_open and pidfd_send_signal. glibc 2.36 declares them without C linkage guards, so C++ code
// would look for mangled names; this wrapper can go once the system header has the guards.
extern "C" {
#include <sys/pidfd.h>
}
