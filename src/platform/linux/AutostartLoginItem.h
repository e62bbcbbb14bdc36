#pragma once

#include <filesystem>
#include <string>

#include "platform/LoginItem.h"

namespace platform::linux_impl {

// The XDG autostart entry of the application, $XDG_CONFIG_HOME/autostart/<id>.desktop, starting
// the bundle's executable. It is written whole (a temporary renamed into place) and removed in
// one step.
class AutostartLoginItem : public LoginItem {
public:
    static constexpr const char* entryName = "com.ternhollow.companion.desktop";

    explicit AutostartLoginItem(std::filesystem::path executable) : executable_(std::move(executable)) {}

    static std::filesystem::path entryPath();
    // The desktop entry's text for `executable`; throws base::Error for a path no entry can hold.
    static std::string entry(const std::filesystem::path& executable);

    bool enabled() const override;
    void enable() override;
    void disable() override;

private:
    std::filesystem::path executable_;
};

}  // namespace platform::linux_impl
