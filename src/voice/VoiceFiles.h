#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "platform/MicrophonePlatform.h"

// The file operations of the dictation folders, with the platform's attributes and options. Safe
// to call from any thread. Failures are base::Error with domain "System" and errno as code.
namespace voice::files {

// Creates `folder` and its missing parents, each new folder with `attributes`.
void createDirectories(const std::filesystem::path& folder, const platform::DirectoryAttributes& attributes);

// Replaces `path` with `bytes` as `options` say.
void write(const std::filesystem::path& path, std::string_view bytes, const platform::WriteOptions& options);

// Deletes a file; a missing one counts as deleted. Throws when it exists and cannot be removed.
void remove(const std::filesystem::path& path);

// Whether something is at `path`; an unreadable folder on the way throws, it is not "absent".
bool exists(const std::filesystem::path& path);

// A name of a file directly inside a folder: not empty, no "/", not "." or "..", no NUL.
bool plainName(std::string_view name);

// The error a stored record gives when its text is not what it should be.
base::Error corrupt(const std::string& name);
// The error a record gives when a file it needs is missing.
base::Error missing(const std::string& name);

}  // namespace voice::files
