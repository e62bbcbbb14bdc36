#pragma once

#include <stdexcept>
#include <string>

#include "base/Url.h"

namespace testing_support {

// A URL written out in a test; a typo fails the test loudly instead of dereferencing nothing.
inline base::Url url(const std::string& text) {
    auto parsed = base::Url::parse(text);
    if (!parsed) throw std::invalid_argument("not a URL: " + text);
    return *parsed;
}

}  // namespace testing_support
