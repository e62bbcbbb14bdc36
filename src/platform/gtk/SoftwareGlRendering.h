#pragma once

#include <gtk/gtk.h>

namespace platform::gtk {

// Which renderer draws the windows of a display whose OpenGL has no GPU behind it.
//
// With Mesa's software rasteriser, GTK's GL renderer has every kind of node it draws for the first
// time compiled to machine code on the spot (tens of milliseconds each on a CPU), and the first
// frame of a window with a title bar, a menu bar and a cover pays that for each, while the page's
// navigation waits for the main thread. Cairo draws the same frame with nothing to compile.

// True when the display's OpenGL is drawn by the CPU, as Mesa says for its own drivers (GLX's
// renderer query, EGL's driver name). A GPU, a driver that cannot be asked or no OpenGL at all
// count as false.
bool displayGlIsSoftware(GdkDisplay* display);

// Has the display's windows drawn with cairo when its OpenGL is software, unless the user chose a
// renderer with GSK_RENDERER. Call before the display's first window is realized.
void preferCairoOnSoftwareGl(GdkDisplay* display);

}  // namespace platform::gtk
