#include "platform/linux/SharedLibrary.h"

#include <dlfcn.h>

#include "base/Error.h"

namespace platform::linux_impl {

namespace {

[[noreturn]] void refuse(const std::string& description, const std::string& fallback) {
    // dlerror() is per thread, so the reason is the one of the call just made.
    const char* reason = dlerror();
    throw base::Error("SharedLibrary", 1, description + " could not be loaded: " + (reason ? reason : fallback) + ".");
}

}  // namespace

SharedLibrary::SharedLibrary(const char* soname, std::string description)
    : soname_(soname), description_(std::move(description)) {
    handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) refuse(description_, soname_ + " was not found");
}

void* SharedLibrary::address(const char* name) const {
    dlerror();
    void* found = dlsym(handle_, name);
    if (!found) refuse(description_, soname_ + " has no " + name);
    return found;
}

}  // namespace platform::linux_impl
