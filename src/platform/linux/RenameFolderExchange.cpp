#include "platform/linux/RenameFolderExchange.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/Error.h"

namespace platform::linux_impl {

namespace {

[[noreturn]] void fail(int code, const std::filesystem::path& first, const std::filesystem::path& second) {
    throw base::Error("System", code,
                      "Could not exchange “" + first.string() + "” with “" + second.string() +
                          "”: " + std::generic_category().message(code) + ".");
}

}  // namespace

void RenameFolderExchange::exchange(const std::filesystem::path& first, const std::filesystem::path& second) {
    // The exchange itself is atomic; syncing first keeps a power loss from showing the new folder
    // with files whose contents never reached the disk.
    const int folder = open(first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) fail(errno, first, second);
    const int synced = syncfs(folder);
    const int syncError = errno;
    close(folder);
    if (synced != 0) fail(syncError, first, second);
    if (renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) != 0) fail(errno, first, second);
}

}  // namespace platform::linux_impl
