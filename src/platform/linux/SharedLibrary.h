#pragma once

#include <string>

namespace platform::linux_impl {

// A system library opened by its soname when a feature first needs it, so that a start which never
// uses the feature does not load the library and everything it pulls in. Its functions go into a
// table of typed pointers, each typed by the library's own header:
//
//     struct Zlib {
//         static constexpr const char* soname = "libz.so.1";
//         static constexpr const char* description = "zlib";
//         decltype(&::zlibVersion) zlibVersion = nullptr;
//         void bind(const SharedLibrary& library) { library.bind(zlibVersion, "zlibVersion"); }
//     };
//     const char* version = SharedLibrary::functions<Zlib>().zlibVersion();
//
// A table of many functions lists their names once, as a macro that applies its argument to each
// name, and QUILLON_SHARED_LIBRARY_TABLE makes both the slots and `bind` from that list.
//
// A library is never closed: those loaded this way keep global state and threads of their own that
// do not survive an unload.
class SharedLibrary {
public:
    // Opens the library (RTLD_NOW | RTLD_LOCAL). Throws base::Error (domain "SharedLibrary") whose
    // text names the library by `description` and gives the loader's reason.
    SharedLibrary(const char* soname, std::string description);

    // Points `slot` at the library's function `name`; a missing one throws like the constructor.
    template <typename Function>
    void bind(Function*& slot, const char* name) const {
        slot = reinterpret_cast<Function*>(address(name));
    }

    // `Table`'s functions, resolved by the first caller for the rest of the process; safe from any
    // thread. A library or function that cannot be loaded throws to each caller, and the next one
    // tries again.
    template <typename Table>
    static const Table& functions() {
        static const Table table = [] {
            const SharedLibrary library(Table::soname, Table::description);
            Table resolved;
            resolved.bind(library);
            return resolved;
        }();
        return table;
    }

private:
    void* address(const char* name) const;

    void* handle_ = nullptr;
    std::string soname_;
    std::string description_;
};

}  // namespace platform::linux_impl

// The slots of `list`'s functions, each typed by the library's declaration, and the `bind` that fills
// them; `list(X)` applies X to every function name.
#define QUILLON_SHARED_LIBRARY_SLOT(name) decltype(&::name) name = nullptr;
#define QUILLON_SHARED_LIBRARY_BIND(name) library.bind(name, #name);
#define QUILLON_SHARED_LIBRARY_TABLE(list)                              \
    list(QUILLON_SHARED_LIBRARY_SLOT)                                   \
    void bind(const ::platform::linux_impl::SharedLibrary& library) { \
        list(QUILLON_SHARED_LIBRARY_BIND)                               \
    }
