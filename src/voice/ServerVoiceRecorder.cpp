/*
 * Creates a recorder from its stored records and keeps its state, clip log and path watch. The
 * object is built first, then the upload block, outbox and resume record are read, and only then
 * does the path monitor start, since its callback needs a weak reference to an object that a
 * shared pointer already owns. Failures found while loading are assigned to the fields directly;
 * later state changes go through one setter that tells the page side. Destruction stops the
 * monitor and cancels the waiting tasks.
 */
#include "voice/ServerVoiceRecorder.h"

#include <algorithm>

#include "base/AtomicFile.h"
#include "base/Json.h"
#include "voice/VoiceFiles.h"
#include "voice/VoiceHttpRequest.h"

namespace voice {

namespace fs = std::filesystem;

namespace {

base::Task<void> finished() { co_return; }

std::string_view pathStatusText(platform::NetworkPathStatus status) {
    switch (status) {
    case platform::NetworkPathStatus::satisfied: return "satisfied";
    case platform::NetworkPathStatus::unsatisfied: return "unsatisfied";
    case platform::NetworkPathStatus::requiresConnection: return "requiresConnection";
    }
    return "unknown";
}

}  // namespace

std::shared_ptr<ServerVoiceRecorder> ServerVoiceRecorder::create(std::optional<fs::path> directory,
                                                                 std::optional<base::Url> origin, Services services) {
    auto folder = directory ? *directory : services.platform->defaultDirectory();
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<ServerVoiceRecorder> recorder(
        new ServerVoiceRecorder(std::move(folder), std::move(origin), std::move(services)));
    recorder->load();
    recorder->startWatchingPath();
    return recorder;
}

// The review ring gets its full size here, 1,920,000 samples of two bytes or 3.84 MB. lastBuffer
// counts uptime and lastWords counts from 1970, so the two cannot be compared.
ServerVoiceRecorder::ServerVoiceRecorder(fs::path directory, std::optional<base::Url> origin, Services services)
    : platform(std::move(services.platform)),
      inputSource(std::move(services.inputSource)),
      origin(std::move(origin)),
      lastBuffer(base::mainLoop().uptime()),
      lastWords(base::mainLoop().now()),
      reviewSamples(reviewSize, 0),
      session(std::move(services.session)),
      pathMonitor(std::move(services.pathMonitor)),
      directory(std::move(directory)),
      encoder_(std::move(services.encoder)),
      clipsWritten_(finished()) {}

ServerVoiceRecorder::~ServerVoiceRecorder() {
    if (pathMonitor) pathMonitor->stop();
    // A loop or a watchdog waiting for an answer or a pause wakes and ends instead of waiting for nobody.
    upload.cancel();
    maintenance.cancel();
    if (auto running = transcribing_.lock()) running->cancel();
}

void ServerVoiceRecorder::load() {
    // Stays false when the upload block is corrupt, because that throw skips the outbox. The save
    // below then cannot replace an outbox nobody read with an empty list.
    bool outboxRead = false;
    try {
        files::createDirectories(directory, platform->directoryAttributes());
        if (auto text = base::readFile(directory / uploadBlockFile)) {
            auto value = base::parseJson(*text);
            auto block = value ? UploadBlock::decode(*value) : std::nullopt;
            if (!block) throw files::corrupt(uploadBlockFile);
            uploadBlock = std::move(*block);
        }
        if (auto text = base::readFile(directory / outboxFile)) {
            items = readOutbox(*text);
            outboxRead = true;
            // With now at 1,000,000 s the bound is 913,600: a transcribed item that ended at
            // 913,599 is dropped, one at 913,600 stays. Items without words stay at any age, since
            // their audio is still to be sent.
            const double oldest = base::mainLoop().now().count() - transcribedKeep;
            std::erase_if(items, [&](const Item& item) { return item.segment && item.ended < oldest; });
            // Items from before captures were named share one name, so they still group together.
            const auto shared = base::Uuid::random().text();
            for (auto& item : items) {
                if (!item.connection) item.connection = shared;
            }
        }
    } catch (const base::Error& error) {
        loadFailed(error);
        loadError_ = error;
    }
    if (outboxRead && !loadError_) {
        try {
            save();
        } catch (const base::Error& error) {
            // The outbox was read, so a later save may replace it and lift the failure.
            loadFailed(error);
            outboxUnsaved_ = true;
            unsavedText_ = detail;
            unsavedFallback_ = RecorderState::idle;
        }
    }
    try {
        if (auto text = base::readFile(directory / resumeFile)) {
            if (auto value = base::parseJson(*text)) resume = Resume::decode(*value);
        }
    } catch (const base::Error&) {
        // A resume record that cannot be read is no resume.
    }
}

// Sets the state without setState, so a failure during creation neither calls `changed` nor draws
// a failure id.
void ServerVoiceRecorder::loadFailed(const base::Error& error) {
    storageError = error;
    state_ = RecorderState::failed;
    detail = unreadablePrefix + error.message();
}

void ServerVoiceRecorder::startWatchingPath() {
    if (!pathMonitor) return;
    pathMonitor->start([weak = weak_from_this()](const platform::NetworkPath& path) {
        std::string key(pathStatusText(path.status));
        key += "|";
        // Gives a key such as "satisfied|eth0,wlan0". Keys are compared as text, so the same
        // interfaces in another order count as a new path.
        for (size_t i = 0; i < path.interfaces.size(); ++i) {
            if (i > 0) key += ",";
            key += path.interfaces[i].name;
        }
        if (auto self = weak.lock()) self->networkChanged(key);
    });
}

base::Error ServerVoiceRecorder::failure(const std::string& message, int status) {
    return base::Error(errorDomain, status, message);
}

std::string_view ServerVoiceRecorder::text(RecorderState state) {
    switch (state) {
    case RecorderState::idle: return "idle";
    case RecorderState::starting: return "starting";
    case RecorderState::listening: return "listening";
    case RecorderState::completed: return "completed";
    case RecorderState::failed: return "failed";
    }
    return "idle";
}

// `changed` runs last, so its listener already sees the new state and failure id. Failing again
// while failed keeps the id.
void ServerVoiceRecorder::setState(RecorderState state) {
    const auto old = state_;
    state_ = state;
    if (state == RecorderState::failed && old != RecorderState::failed) failureId = base::Uuid::random().text();
    if (changed) changed();
}

void ServerVoiceRecorder::logClip(const std::string& id, const nlohmann::json& fields) {
    auto entry = std::find_if(clipLog.begin(), clipLog.end(), [&](const nlohmann::json& e) {
        return base::stringAt(e, "id") == id;
    });
    if (entry != clipLog.end()) {
        for (const auto& [key, value] : fields.items()) (*entry)[key] = value;
        return;
    }
    nlohmann::json added = {{"id", id}};
    for (const auto& [key, value] : fields.items()) added[key] = value;
    clipLog.push_back(std::move(added));
    // A seventeenth entry gives 17 - 16 = 1 erased from the front. Merging does not move an entry,
    // so age counts from its first record.
    if (clipLog.size() > clipLogSize) clipLog.erase(clipLog.begin(), clipLog.end() - clipLogSize);
}

std::vector<std::int16_t> ServerVoiceRecorder::recentReview(size_t count) const {
    count = std::min(count, reviewCount);
    std::vector<std::int16_t> out(count);
    // reviewPosition is one past the newest sample. At position 100 with count 300 the start is
    // 1,919,800: 200 samples from the ring's end, then 100 from its beginning. Adding reviewSize
    // first keeps the unsigned subtraction from wrapping.
    const size_t start = (reviewPosition + reviewSize - count % reviewSize) % reviewSize;
    for (size_t i = 0; i < count; ++i) out[i] = reviewSamples[(start + i) % reviewSize];
    return out;
}

}  // namespace voice
