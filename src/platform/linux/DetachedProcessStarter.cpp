/*
 * Launches a program through g_spawn_async without waiting for it to finish, and turns a failed
 * launch into a base::Error with GLib's code and message.
 */
#include "platform/linux/DetachedProcessStarter.h"

#include <glib.h>
#include <unistd.h>

#include "base/Error.h"

namespace platform::linux_impl {

void DetachedProcessStarter::start(const std::string& executable, const std::vector<std::string>& arguments) {
    std::vector<std::string> words{executable};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of words, which must not change until the spawn returns;
    // two arguments give four entries, the last one null.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    GError* error = nullptr;
    const auto flags = GSpawnFlags(G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    // A session of its own, so that nothing aimed at this process's group reaches it.
    auto setup = +[](gpointer) { setsid(); };
    if (g_spawn_async(nullptr, argv.data(), nullptr, flags, setup, nullptr, nullptr, &error)) return;
    // The text is copied here because freeing the GError also frees its message.
    std::string message = error ? error->message : "Could not start " + executable;
    int code = error ? error->code : 0;
    if (error) g_error_free(error);
    throw base::Error("Process", code, message);
}

}  // namespace platform::linux_impl
