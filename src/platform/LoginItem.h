#pragma once

namespace platform {

// Whether the application starts when the user logs in. Changes throw base::Error with the
// system's description when they fail; the state is then what it was.
class LoginItem {
public:
    virtual ~LoginItem() = default;

    virtual bool enabled() const = 0;
    virtual void enable() = 0;
    virtual void disable() = 0;
};

}  // namespace platform
