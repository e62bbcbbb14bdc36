/*
 * Puts PNG icons where the display's icon theme finds them, adds files to GTK's recent list and
 * opens folders through GIO. An icon has to pass the name check, decode as a picture and reach the
 * disk before the theme's search path is touched; failing any of these returns nothing. Opening a
 * folder reports the other way round: an empty result is success and a string is the reason for
 * failure.
 */
#include "platform/gtk/GtkDesktop.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/AtomicFile.h"
#include "base/Error.h"

namespace platform::gtk {

GtkDesktop::GtkDesktop(std::filesystem::path iconFolder) : iconFolder_(std::move(iconFolder)) {}

std::optional<std::string> GtkDesktop::installIcon(const std::string& name, const std::string& png) {
    // The name becomes part of a file name, so slashes, dots and capitals are refused: "dark-2"
    // passes, "../a" does not, nor does an empty name.
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::islower(c) || std::isdigit(c) || c == '-';
    });
    if (!plain) return std::nullopt;
    // Only a picture GTK can read becomes an icon.
    GBytes* bytes = g_bytes_new(png.data(), png.size());
    GdkTexture* texture = gdk_texture_new_from_bytes(bytes, nullptr);
    g_bytes_unref(bytes);
    if (!texture) return std::nullopt;
    // The width alone picks the folder: a picture 48 pixels wide goes to hicolor/48x48/apps
    // whatever its height.
    const int size = gdk_texture_get_width(texture);
    g_object_unref(texture);

    const std::string icon = iconPrefix + name;
    const auto folder = iconFolder_ / "hicolor" / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
    try {
        std::filesystem::create_directories(folder);
        base::writeFileAtomically(folder / (icon + ".png"), png, 0644);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    GdkDisplay* display = gdk_display_get_default();
    // Without a display the file is in place and the name is still returned; there is only no
    // theme to refresh.
    if (!display) return icon;
    GtkIconTheme* theme = gtk_icon_theme_get_for_display(display);
    // Setting the search path again makes the theme look at the folder afresh.
    char** paths = gtk_icon_theme_get_search_path(theme);
    std::vector<const char*> list;
    bool present = false;
    for (char** p = paths; p && *p; ++p) {
        list.push_back(*p);
        if (iconFolder_ == *p) present = true;
    }
    const std::string own = iconFolder_.string();
    // An absent folder goes in front so that it is searched first; one already listed keeps its
    // place, so repeated installs don't lengthen the path. The list only borrows its strings, so
    // `own` and `paths` must both live until the path has been set.
    if (!present) list.insert(list.begin(), own.c_str());
    list.push_back(nullptr);
    gtk_icon_theme_set_search_path(theme, list.data());
    g_strfreev(paths);
    return icon;
}

void GtkDesktop::fileArrived(const std::filesystem::path& file) {
    GFile* location = g_file_new_for_path(file.c_str());
    char* uri = g_file_get_uri(location);
    gtk_recent_manager_add_item(gtk_recent_manager_get_default(), uri);
    g_free(uri);
    g_object_unref(location);
}

}  // namespace platform::gtk

namespace platform::gtk {

std::optional<std::string> GtkDesktop::showFolder(const std::filesystem::path& folder) {
    GFile* location = g_file_new_for_path(folder.c_str());
    char* uri = g_file_get_uri(location);
    g_object_unref(location);
    GdkDisplay* display = gdk_display_get_default();
    GAppLaunchContext* context = display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)) : nullptr;
    GError* error = nullptr;
    const bool launched = g_app_info_launch_default_for_uri(uri, context, &error);
    g_free(uri);
    if (context) g_object_unref(context);
    if (launched) return std::nullopt;
    std::string reason = error ? error->message : "The folder could not be opened.";
    if (error) g_error_free(error);
    return reason;
}

}  // namespace platform::gtk
