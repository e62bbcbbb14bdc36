#pragma once

#include <string>

#include "base/Error.h"
#include "platform/LoginItem.h"

namespace testing_support {

// The login item as a flag; `failure` makes changes fail with that text.
class FakeLoginItem : public platform::LoginItem {
public:
    bool on = false;
    std::string failure;
    int changes = 0;

    bool enabled() const override { return on; }
    void enable() override { change(true); }
    void disable() override { change(false); }

private:
    void change(bool value) {
        ++changes;
        if (!failure.empty()) throw base::Error("LoginItem", 1, failure);
        on = value;
    }
};

}  // namespace testing_support
