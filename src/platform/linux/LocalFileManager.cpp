/*
 * Carries out file operations through std::filesystem and GIO. The operations that change
 * something throw base::Error with domain "System", while the two queries answer false when the
 * path cannot be examined. Codes thrown by trash are GIO's, not errno values.
 */
#include "platform/linux/LocalFileManager.h"

#include <gio/gio.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <system_error>

#include "base/Error.h"

namespace platform::linux_impl {

namespace {

[[noreturn]] void fail(const std::error_code& error) { throw base::Error("System", error.value(), error.message()); }

}  // namespace

bool LocalFileManager::exists(const std::filesystem::path& path) const {
    std::error_code error;
    // The link itself is examined, not its target, so a dangling link still counts as existing.
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found && !error;
}

bool LocalFileManager::onReadOnlyVolume(const std::filesystem::path& path) const {
    struct statvfs info {};
    return statvfs(path.c_str(), &info) == 0 && (info.f_flag & ST_RDONLY);
}

void LocalFileManager::createFolders(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) fail(error);
}

void LocalFileManager::copy(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Checked first because the final rename could replace an existing file without an error.
    if (exists(to)) fail(std::make_error_code(std::errc::file_exists));
    // The same parent folder keeps the rename on one file system; the process id separates the
    // partial copies of two processes.
    const auto partial = to.parent_path() / ("." + to.filename().string() + ".partial-" + std::to_string(getpid()));
    std::error_code error;
    std::filesystem::remove_all(partial, error);
    std::filesystem::copy(from, partial,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
                          error);
    if (!error) std::filesystem::rename(partial, to, error);
    if (error) {
        std::error_code ignored;
        // A second error code, so that the cleanup cannot overwrite the reason thrown below.
        std::filesystem::remove_all(partial, ignored);
        fail(error);
    }
}

void LocalFileManager::trash(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    const bool trashed = g_file_trash(file, nullptr, &error);
    g_object_unref(file);
    if (trashed) return;
    // The text is copied out before g_error_free releases it.
    std::string message = error ? error->message : "Could not move to the trash";
    int code = error ? error->code : 0;
    if (error) g_error_free(error);
    throw base::Error("System", code, message);
}

void LocalFileManager::move(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    // rename does not cross file systems: such a move fails here and is not turned into a copy.
    std::filesystem::rename(from, to, error);
    if (error) fail(error);
}

}  // namespace platform::linux_impl
