#pragma once

// A display of the test's own under a small window manager. While it lives it is this process's
// display, so the programs the test starts show their windows there, and no other test's window
// comes, goes or takes the keyboard focus on it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "E2eSupport.h"

// Last: Xlib defines macros (None, Status, Bool) that other headers use as names.
#include <X11/Xlib.h>

namespace e2e {

class PrivateDisplay {
public:
    PrivateDisplay() {
        int number[2];
        if (pipe(number) != 0) return;
        // Xvfb picks a free display number itself and writes it to the pipe once it listens.
        server_ = startProgram({"/usr/bin/Xvfb", "-displayfd", std::to_string(number[1]), "-nolisten", "tcp",
                                "-screen", "0", "1600x1200x24"},
                               programEnvironment({}));
        ::close(number[1]);
        std::string digits;
        for (char c; read(number[0], &c, 1) == 1 && c != '\n';) digits += c;
        ::close(number[0]);
        if (digits.empty()) return;
        if (const char* display = getenv("DISPLAY")) outerDisplay_ = display;
        setenv("DISPLAY", (":" + digits).c_str(), 1);
        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        // A window that goes between listing and reading it is no reason to end the test.
        XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
        manager_ = startProgram({"/usr/bin/openbox", "--sm-disable"}, programEnvironment({}));
        const Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
        managed_ = bool(eventually([&] { return windowProperty(DefaultRootWindow(display_), check) != 0; },
                                   "the window manager"));
    }
    ~PrivateDisplay() {
        if (display_) XCloseDisplay(display_);  // windows the test made go with the connection
        for (pid_t program : {manager_, server_}) {
            if (program <= 0) continue;
            kill(program, SIGTERM);
            waitpid(program, nullptr, 0);
        }
        if (outerDisplay_) setenv("DISPLAY", outerDisplay_->c_str(), 1);
    }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    // Whether the display and its window manager are up.
    bool managed() const { return managed_; }
    Display* display() const { return display_; }

    // The first 32-bit value of a window's property, or 0.
    unsigned long windowProperty(Window window, Atom name) const {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        unsigned long value = 0;
        if (XGetWindowProperty(display_, window, name, 0, 1, False, AnyPropertyType, &type, &format, &count, &after,
                               &data) == Success &&
            data && format == 32 && count == 1) {
            value = *reinterpret_cast<unsigned long*>(data);
        }
        if (data) XFree(data);
        return value;
    }

private:
    pid_t server_ = -1;
    pid_t manager_ = -1;
    std::optional<std::string> outerDisplay_;
    Display* display_ = nullptr;
    bool managed_ = false;
};

}  // namespace e2e
