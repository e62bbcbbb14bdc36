// update_install_child ARCHIVE WORK-FOLDER BUNDLE VERSION SIGNATURE PUBLIC-KEY-HEX
//
// Installs ARCHIVE over BUNDLE with the real extractor and folder exchange, as the updater's worker
// does, then removes WORK-FOLDER; exits 0 on success and 1 with the failure on standard error. The
// kill test runs it in a child process and kills it at random moments.

#include <cstdio>
#include <filesystem>

#include "base/Error.h"
#include "platform/linux/LibarchiveExtractor.h"
#include "platform/linux/RenameFolderExchange.h"
#include "updater/BundleInstaller.h"
#include "updater/UpdateSettings.h"

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s ARCHIVE WORK-FOLDER BUNDLE VERSION SIGNATURE PUBLIC-KEY-HEX\n", argv[0]);
        return 2;
    }
    platform::linux_impl::LibarchiveExtractor archives;
    platform::linux_impl::RenameFolderExchange folders;
    updater::BundleInstaller installer(archives, folders, updater::UpdateSettings::keyFromHex(argv[6]));
    int status = 0;
    try {
        installer.install({argv[1], argv[2], argv[3], argv[4], std::string(argv[5])});
    } catch (const base::Error& error) {
        std::fprintf(stderr, "%s\n", error.message().c_str());
        status = 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(argv[2], ignored);
    return status;
}
