#pragma once

#include <filesystem>

#include "platform/MicrophonePlatform.h"

namespace testing_support {

// A platform whose folder and file options the test sets.
class FakeMicrophonePlatform : public platform::MicrophonePlatform {
public:
    explicit FakeMicrophonePlatform(std::filesystem::path folder = {}) : folder(std::move(folder)) {}

    std::filesystem::path defaultDirectory() const override { return folder; }
    platform::DirectoryAttributes directoryAttributes() const override { return attributes; }
    platform::WriteOptions writeOptions() const override { return options; }

    std::filesystem::path folder;
    platform::DirectoryAttributes attributes;
    platform::WriteOptions options;
};

}  // namespace testing_support
