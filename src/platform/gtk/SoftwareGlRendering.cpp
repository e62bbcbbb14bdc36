/*
 * Finds out whether a display's OpenGL runs on the CPU and, if so, marks the display so that GTK
 * draws with cairo. The display is first made to prepare OpenGL, then its windowing backend picks
 * the query: EGL on Wayland, EGL or GLX on X11. Both queries look for a Mesa extension before
 * calling the function it provides. Whatever cannot be answered ends as false, which leaves the
 * choice of renderer to GTK.
 */
#include "platform/gtk/SoftwareGlRendering.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/wayland/gdkwayland.h>
#endif

#include <cstdlib>
#include <string_view>

#include "base/Error.h"
#include "platform/linux/SharedLibrary.h"

namespace platform::gtk {

namespace {

using linux_impl::SharedLibrary;

// The few entry points asked for, in the C types their specifications give. GTK loaded the
// library it draws with when it prepared OpenGL, so opening it again loads nothing.
using GlxQueryExtensionsString = const char* (*)(Display*, int screen);
using GlxGetProcAddress = void (*(*)(const unsigned char*))();
using GlxQueryRendererInteger = int (*)(Display*, int screen, int renderer, int attribute, unsigned int* value);
using EglQueryString = const char* (*)(void* display, int name);
using EglGetProcAddress = void (*(*)(const char*))();
using EglGetDisplayDriverName = const char* (*)(void* display);

constexpr int glxRendererAccelerated = 0x8186;  // GLX_RENDERER_ACCELERATED_MESA
constexpr int eglExtensions = 0x3055;           // EGL_EXTENSIONS

struct Egl {
    static constexpr const char* soname = "libEGL.so.1";
    static constexpr const char* description = "EGL";
    EglQueryString eglQueryString = nullptr;
    EglGetProcAddress eglGetProcAddress = nullptr;
    void bind(const SharedLibrary& library) {
        library.bind(eglQueryString, "eglQueryString");
        library.bind(eglGetProcAddress, "eglGetProcAddress");
    }
};

// Only the GLX route on X11 asks for this table, so a display that GTK drives through EGL does not
// need libGL for the check.
struct Glx {
    static constexpr const char* soname = "libGL.so.1";
    static constexpr const char* description = "OpenGL";
    GlxQueryExtensionsString glXQueryExtensionsString = nullptr;
    GlxGetProcAddress glXGetProcAddressARB = nullptr;
    void bind(const SharedLibrary& library) {
        library.bind(glXQueryExtensionsString, "glXQueryExtensionsString");
        library.bind(glXGetProcAddressARB, "glXGetProcAddressARB");
    }
};

// Whether a space-separated extension list names `extension` as a whole word.
bool listsExtension(const char* list, std::string_view extension) {
    // A null list, which a failed query string call can return, counts as naming nothing.
    // Otherwise the list is cut at each space and whole words are compared: in "a bc", "a" fails,
    // two characters are dropped and "bc" matches, while a search for "b" finds nothing.
    if (!list) return false;
    for (std::string_view rest(list); !rest.empty();) {
        const size_t end = rest.find(' ');
        if (rest.substr(0, end) == extension) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

bool eglDisplayIsSoftware(void* eglDisplay) {
    if (!eglDisplay) return false;
    const auto& egl = SharedLibrary::functions<Egl>();
    // The extension must be checked first, because eglGetProcAddress may return a non-null pointer
    // even for a function the display does not support.
    if (!listsExtension(egl.eglQueryString(eglDisplay, eglExtensions), "EGL_MESA_query_driver")) return false;
    auto driverName = reinterpret_cast<EglGetDisplayDriverName>(egl.eglGetProcAddress("eglGetDisplayDriverName"));
    const char* name = driverName ? driverName(eglDisplay) : nullptr;
    if (!name) return false;
    const std::string_view driver(name);
    // The match is exact, so a driver with another name counts as not software.
    return driver == "swrast" || driver == "kms_swrast";
}

#ifdef GDK_WINDOWING_X11
bool glxDisplayIsSoftware(GdkDisplay* display) {
    const auto& glx = SharedLibrary::functions<Glx>();
    Display* xDisplay = gdk_x11_display_get_xdisplay(display);
    const int screen = gdk_x11_screen_get_screen_number(gdk_x11_display_get_screen(display));
    // As with EGL, a non-null address from glXGetProcAddressARB does not prove support; the
    // extension list does.
    if (!listsExtension(glx.glXQueryExtensionsString(xDisplay, screen), "GLX_MESA_query_renderer")) return false;
    auto queryRenderer = reinterpret_cast<GlxQueryRendererInteger>(
        glx.glXGetProcAddressARB(reinterpret_cast<const unsigned char*>("glXQueryRendererIntegerMESA")));
    // The value counts only when the query returns nonzero. The && order ensures that a missing
    // function is not called and that a failed query gives false.
    unsigned int accelerated = 1;
    return queryRenderer && queryRenderer(xDisplay, screen, 0, glxRendererAccelerated, &accelerated) &&
           accelerated == 0;
}
#endif

}  // namespace

bool displayGlIsSoftware(GdkDisplay* display) {
    if (!display) return false;
    GError* error = nullptr;
    // A display that cannot prepare OpenGL has no software GL to avoid, so the error is freed and
    // the answer is false.
    if (!gdk_display_prepare_gl(display, &error)) {
        g_clear_error(&error);
        return false;
    }
    try {
#ifdef GDK_WINDOWING_X11
        if (GDK_IS_X11_DISPLAY(display)) {
            void* eglDisplay = gdk_x11_display_get_egl_display(display);
            // A null EGL display here means that GTK is not using EGL on this X11 display, so GLX
            // is asked instead.
            return eglDisplay ? eglDisplayIsSoftware(eglDisplay) : glxDisplayIsSoftware(display);
        }
#endif
#ifdef GDK_WINDOWING_WAYLAND
        if (GDK_IS_WAYLAND_DISPLAY(display)) {
            return eglDisplayIsSoftware(gdk_wayland_display_get_egl_display(display));
        }
#endif
    } catch (const base::Error&) {
        // A library or entry point that is not there: nothing says the driver is software.
    }
    return false;
}

void preferCairoOnSoftwareGl(GdkDisplay* display) {
    // The variable is tested first, so a user's choice, even an empty value, also skips preparing
    // OpenGL. The string stored below is a literal because g_object_set_data keeps the bare
    // pointer, which must outlive the display.
    if (std::getenv("GSK_RENDERER") || !displayGlIsSoftware(display)) return;
    // GTK asks the display for a renderer name before the environment and its own choice.
    g_object_set_data(G_OBJECT(display), "gsk-renderer", const_cast<char*>("cairo"));
}

}  // namespace platform::gtk
