// System libraries opened when first used: what a missing library or function gives its caller,
// and a real one resolving into its table.
#include "platform/linux/SharedLibrary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "base/Error.h"

namespace {

using platform::linux_impl::SharedLibrary;
using testing::EndsWith;
using testing::StartsWith;

// A function table for functions(): the library to open, its description for errors, and a bind
// that fills the slot. Taking the slot's type from the zlib header keeps it in step with the real
// declaration.
struct Zlib {
    static constexpr const char* soname = "libz.so.1";
    static constexpr const char* description = "The compression library";
    decltype(&::zlibVersion) zlibVersion = nullptr;
    void bind(const SharedLibrary& library) { library.bind(zlibVersion, "zlibVersion"); }
};

TEST(SharedLibrary, AMissingLibraryOrFunctionIsAnErrorNamingItWithTheLoadersReason) {
    struct Case {
        const char* soname;
        const char* function;
        const char* ending;
    };
    const Case cases[] = {
        {"libquillon-absent.so.1", "zlibVersion",
         ": libquillon-absent.so.1: cannot open shared object file: No such file or directory."},
        {"libz.so.1", "quillonAbsentFunction", "libz.so.1: undefined symbol: quillonAbsentFunction."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.soname);
        try {
            // Both steps belong in the try block: the first case fails while opening the library,
            // the second opens a real one and fails in bind.
            const SharedLibrary library(c.soname, "The compression library");
            decltype(&::zlibVersion) slot = nullptr;
            library.bind(slot, c.function);
            ADD_FAILURE() << "loaded " << c.function;
        } catch (const base::Error& error) {
            EXPECT_EQ(error.domain(), "SharedLibrary");
            EXPECT_THAT(error.message(), StartsWith("The compression library could not be loaded: "));
            // The loader may put a directory before libz.so.1, so the text between start and end
            // is left open.
            EXPECT_THAT(error.message(), EndsWith(c.ending));
        }
    }
}

TEST(SharedLibrary, ResolvesARealLibrarysFunctionsIntoItsTable) {
    const Zlib& zlib = SharedLibrary::functions<Zlib>();
    ASSERT_NE(zlib.zlibVersion, nullptr);
    // The header's version is the one this test was compiled with, so the library opened at run
    // time has to be that same version.
    EXPECT_STREQ(zlib.zlibVersion(), ZLIB_VERSION);
}

}  // namespace
