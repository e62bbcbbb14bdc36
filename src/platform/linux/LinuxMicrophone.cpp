/*
 * Gives the voice subsystem its dictation folder, refusal text and permission answer;
 * requestPermission calls the completion on the caller's stack, before it returns.
 */
#include "platform/linux/LinuxMicrophone.h"

#include "base/Xdg.h"

namespace platform {

std::filesystem::path LinuxMicrophone::defaultDirectory() const {
    return base::xdg::dataHome() / "TernHollow" / "Dictation";
}

void LinuxMicrophone::requestPermission(std::function<void(bool granted)> completion) {
    completion(true);
}

std::string LinuxMicrophone::permissionDenied() const {
    return "Allow Quillon to use the microphone in your system\u2019s privacy settings.";
}

}  // namespace platform
