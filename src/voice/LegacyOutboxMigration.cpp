/*
 * Moves the old outbox in two stages, first the index with its clips, then the resume file. Each
 * stage writes everything into the server folders before it removes the old file that triggers it,
 * so an error on the way leaves that trigger in place and the next run repeats the stage.
 * Repeating is harmless because clips, ids and resume files already at the destination are kept.
 */
#include "voice/LegacyOutboxMigration.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/AtomicFile.h"
#include "base/Json.h"
#include "base/Url.h"
#include "voice/ServerDirectory.h"
#include "voice/ServerVoiceRecorder.h"
#include "voice/VoiceFiles.h"

namespace voice {

namespace fs = std::filesystem;
using Item = ServerVoiceRecorder::Item;

namespace {

// Throws for anything but an https address with a host, before a folder is derived from it; `file`
// only names the culprit in the error.
base::Url serverOrigin(const std::string& text, const char* file) {
    auto url = base::Url::parse(text);
    if (!url || url->scheme() != "https" || !url->host() || url->host()->empty()) throw files::corrupt(file);
    return *url;
}

std::string readWhole(const fs::path& path) {
    auto bytes = base::readFile(path);
    if (!bytes) throw files::missing(path.filename().string());
    return std::move(*bytes);
}

void migrateIndex(const fs::path& directory, const platform::MicrophonePlatform& platform) {
    const auto index = directory / ServerVoiceRecorder::outboxFile;
    if (!files::exists(index)) return;
    const auto items = ServerVoiceRecorder::readOutbox(readWhole(index));

    // Groups keep the order in which their origins first appear, and items keep their order within
    // a group.
    std::vector<std::pair<std::string, std::vector<Item>>> groups;
    for (const auto& item : items) {
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == item.origin; });
        if (group == groups.end()) {
            groups.emplace_back(item.origin, std::vector<Item>{});
            // Adding a group can reallocate the vector, so the iterator is taken anew.
            group = groups.end() - 1;
        }
        group->second.push_back(item);
    }

    const auto options = platform.writeOptions();
    for (const auto& [originText, groupItems] : groups) {
        const auto folder = serverDirectory(directory, serverOrigin(originText, ServerVoiceRecorder::outboxFile));
        files::createDirectories(folder, platform.directoryAttributes());
        const auto serverIndex = folder / ServerVoiceRecorder::outboxFile;
        std::vector<Item> list;
        // The server folder may already have an index, from an earlier attempt or from newer
        // recordings. Its items stay in front and the old ones are appended.
        if (auto existing = base::readFile(serverIndex)) list = ServerVoiceRecorder::readOutbox(*existing);
        std::set<std::string> known;
        for (const auto& item : list) known.insert(item.id);

        for (const auto& item : groupItems) {
            const auto source = directory / item.file;
            const auto destination = folder / item.file;
            // Written whole, so a copy cut short cannot pass for the clip at the next attempt.
            if (files::exists(source) && !files::exists(destination)) {
                files::write(destination, readWhole(source), options);
            }
            // An item still pending is useless without its clip, so the stage stops here, before
            // this server's index is written. An item no longer pending may come over without one.
            if (item.pending() && !files::exists(destination)) throw files::missing(item.file);
            if (!known.count(item.id)) list.push_back(item);
        }
        // Written after the group's clips, so the new index does not name a pending clip that has
        // yet to be copied. If a later group fails, this one is recognised by its ids next time.
        files::write(serverIndex, ServerVoiceRecorder::writeOutbox(list), options);
    }

    // Reached only when every group is written. From here on the next run finds no index and skips
    // the stage, so an interruption leaves at most stray clips.
    files::remove(index);
    for (const auto& item : items) {
        try {
            files::remove(directory / item.file);
        } catch (const base::Error&) {
            // The clip is in its server folder already; a leftover copy harms nothing.
        }
    }
}

void migrateResume(const fs::path& directory, const platform::MicrophonePlatform& platform) {
    const auto old = directory / ServerVoiceRecorder::resumeFile;
    if (!files::exists(old)) return;
    const auto bytes = readWhole(old);
    auto value = base::parseJson(bytes);
    if (!value) throw files::corrupt(ServerVoiceRecorder::resumeFile);
    auto originText = base::stringAt(*value, "origin");
    if (!originText) throw files::corrupt(ServerVoiceRecorder::resumeFile);
    const auto folder = serverDirectory(directory, serverOrigin(*originText, ServerVoiceRecorder::resumeFile));
    files::createDirectories(folder, platform.directoryAttributes());
    const auto target = folder / ServerVoiceRecorder::resumeFile;
    // A resume file already in the server folder wins over the old one, which is then dropped. The
    // bytes are copied as they are, not written anew from the parsed value.
    if (!files::exists(target)) files::write(target, bytes, platform.writeOptions());
    files::remove(old);
}

}  // namespace

// An error in the index stage leaves the resume file untouched for the next run; once the index is
// gone, a repeat goes straight on to the resume file.
void migrateLegacyOutbox(const fs::path& directory, const platform::MicrophonePlatform& platform) {
    migrateIndex(directory, platform);
    migrateResume(directory, platform);
}

}  // namespace voice
