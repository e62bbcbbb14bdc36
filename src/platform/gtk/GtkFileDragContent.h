#pragma once

#include <gtk/gtk.h>

#include <filesystem>

#include "base/Task.h"

namespace platform::gtk {

// The content of a file dragged out of a view, for other applications: the file's address as
// "text/uri-list", written when the drop target asks and once `file` has the file (a failed task
// gives an error instead). It has no value inside this process, so the application's own windows
// cannot take it as a file. The caller owns the reference.
GdkContentProvider* newFileDragContent(base::Task<std::filesystem::path> file);

}  // namespace platform::gtk
