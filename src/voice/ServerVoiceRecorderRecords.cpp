// The recorder's stored records: their JSON form and the operations that write and answer from them.
#include <initializer_list>
#include <utility>

#include "base/Json.h"
#include "platform/Crypto.h"
#include "voice/ServerVoiceRecorder.h"
#include "voice/VoiceFiles.h"

namespace voice {

using nlohmann::json;

namespace {

// Every named key is present and holds text; extra keys are ignored.
bool texts(const json& value, std::initializer_list<const char*> keys) {
    // Item::decode passes a null when an entry has no context, and this check turns that into a
    // refusal.
    if (!value.is_object()) return false;
    for (const char* key : keys) {
        auto found = value.find(key);
        if (found == value.end() || !found->is_string()) return false;
    }
    return true;
}

// An optional text: absent or null reads as none; any other non-text value is an error.
bool optionalText(const json& value, const char* key, std::optional<std::string>& out) {
    // When the key is absent or null, out is left untouched, so callers pass in a value that is
    // already none.
    auto found = value.find(key);
    if (found == value.end() || found->is_null()) return true;
    if (!found->is_string()) return false;
    out = found->get<std::string>();
    return true;
}

std::optional<double> number(const json& value, const char* key) {
    auto found = value.find(key);
    if (found == value.end() || !found->is_number()) return std::nullopt;
    return found->get<double>();
}

// A missing key and a non-text value both give none. A caller for which absence is allowed has to
// test for the key first, as Item::decode does for the segment.
std::optional<std::string> bytes(const json& value, const char* key) {
    auto found = value.find(key);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    return platform::decodeBase64(found->get_ref<const std::string&>());
}

}  // namespace

// The same key names serve the stored outbox and the context a page sends with a start. Renaming
// one makes existing outbox entries undecodable, and readOutbox() then rejects the whole file.
json ServerVoiceRecorder::Context::encode() const {
    return {{"clientId", clientId}, {"focusId", focusId}, {"destination", destination}};
}

// Any text is accepted here, even an empty one; the id rules are applied by destination() for page
// messages.
std::optional<ServerVoiceRecorder::Context> ServerVoiceRecorder::Context::decode(const json& value) {
    if (!texts(value, {"clientId", "focusId", "destination"})) return std::nullopt;
    return Context{value["clientId"].get<std::string>(), value["focusId"].get<std::string>(), value["destination"].get<std::string>()};
}

json ServerVoiceRecorder::Item::encode() const {
    json out = {{"id", id},       {"origin", origin}, {"principal", principal}, {"context", context.encode()},
                {"started", started}, {"ended", ended},   {"file", file}};
    // The two optional fields are left out rather than written as null, though decode accepts both
    // forms. The segment is base64 so that its bytes come back exactly as they were, whatever they
    // hold.
    if (connection) out["connection"] = *connection;
    if (segment) out["segment"] = platform::encodeBase64(*segment);
    return out;
}

std::optional<ServerVoiceRecorder::Item> ServerVoiceRecorder::Item::decode(const json& value) {
    // This check has to come first: value() below throws on anything that is not an object.
    if (!texts(value, {"id", "origin", "principal", "file"})) return std::nullopt;
    auto context = Context::decode(value.value("context", json()));
    auto started = number(value, "started");
    auto ended = number(value, "ended");
    if (!context || !started || !ended) return std::nullopt;
    // The values are positional and must follow the member order of Item; the last two, connection
    // and segment, start as none and are filled in below.
    Item item{value["id"].get<std::string>(), value["origin"].get<std::string>(), value["principal"].get<std::string>(), *context, *started, *ended, value["file"].get<std::string>(), {}, {}};
    if (!optionalText(value, "connection", item.connection)) return std::nullopt;
    auto segment = value.find("segment");
    // A segment that is present but cannot be decoded fails the entry instead of passing for a
    // clip that has no segment.
    if (segment != value.end() && !segment->is_null()) {
        item.segment = bytes(value, "segment");
        if (!item.segment) return std::nullopt;
    }
    return item;
}

// The segment is kept as raw text and parsed on each call; no segment, invalid JSON and JSON that
// is not an object all give none.
std::optional<json> ServerVoiceRecorder::Item::segmentObject() const {
    if (!segment) return std::nullopt;
    auto value = base::parseJson(*segment);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

json ServerVoiceRecorder::Resume::encode() const { return {{"origin", origin}, {"principal", principal}}; }

std::optional<ServerVoiceRecorder::Resume> ServerVoiceRecorder::Resume::decode(const json& value) {
    if (!texts(value, {"origin", "principal"})) return std::nullopt;
    return Resume{value["origin"].get<std::string>(), value["principal"].get<std::string>()};
}

json ServerVoiceRecorder::UploadBlock::encode() const { return {{"principal", principal}}; }

std::optional<ServerVoiceRecorder::UploadBlock> ServerVoiceRecorder::UploadBlock::decode(const json& value) {
    if (!texts(value, {"principal"})) return std::nullopt;
    return UploadBlock{value["principal"].get<std::string>()};
}

// Both base64 keys are written even when there is no audio, because decode requires them. A flag
// that fails to decode is treated by savedFlag() as not saved, and a new one replaces it.
json ServerVoiceRecorder::SavedFlag::encode() const {
    return {{"id", id},
            {"principal", principal},
            {"evidence", platform::encodeBase64(evidence)},
            {"audio", platform::encodeBase64(audio)}};
}

std::optional<ServerVoiceRecorder::SavedFlag> ServerVoiceRecorder::SavedFlag::decode(const json& value) {
    if (!texts(value, {"id", "principal"})) return std::nullopt;
    auto evidence = bytes(value, "evidence");
    auto audio = bytes(value, "audio");
    if (!evidence || !audio) return std::nullopt;
    return SavedFlag{value["id"].get<std::string>(), value["principal"].get<std::string>(), *evidence, *audio};
}

// One undecodable entry rejects the whole text, since save() rewrites the full list and would
// erase an entry that was quietly dropped. With three entries, a second one lacking its principal
// throws, while a second one whose file name is not plain is skipped and two are returned.
std::vector<ServerVoiceRecorder::Item> ServerVoiceRecorder::readOutbox(std::string_view text) {
    auto value = base::parseJson(text);
    if (!value || !value->is_array()) throw files::corrupt(outboxFile);
    std::vector<Item> out;
    out.reserve(value->size());
    for (const auto& element : *value) {
        auto item = Item::decode(element);
        if (!item) throw files::corrupt(outboxFile);
        // A name that leaves the folder would make the upload read, or an acknowledgement delete,
        // some other file.
        if (!files::plainName(item->file)) continue;
        out.push_back(std::move(*item));
    }
    return out;
}

std::string ServerVoiceRecorder::writeOutbox(const std::vector<Item>& items) {
    json list = json::array();
    for (const auto& item : items) list.push_back(item.encode());
    return base::dumpCompact(list);
}

// While a load error stands, the stored files may hold entries that are not in memory, and writing
// would replace them. Callers run this before they write.
void ServerVoiceRecorder::guardStoredRecords() const {
    if (loadError_) throw failure(unreadablePrefix + loadError_->message());
}

// Throws when the records are guarded or the write fails; items keeps its contents, so a later
// call writes the complete list. The first success after a failure also lifts the failed state
// through outboxSaved().
void ServerVoiceRecorder::save() {
    guardStoredRecords();
    files::write(directory / outboxFile, writeOutbox(items), platform->writeOptions());
    if (outboxUnsaved_) outboxSaved();
}

// The result tells whether storage works. An error that did not come from an outbox save gives
// false without another attempt.
bool ServerVoiceRecorder::saveAgain() {
    if (!outboxUnsaved_) return !storageError;
    try {
        save();
    } catch (const base::Error& error) {
        outboxNotSaved(error);
        return false;
    }
    return !storageError;
}

// The fallback is idle only if the recorder was idle; any other state returns to completed,
// because a capture interrupted here does not continue.
void ServerVoiceRecorder::outboxNotSaved(const base::Error& error) {
    // A failure that lasts keeps the state the recorder returns to from its first occurrence.
    if (!outboxUnsaved_) unsavedFallback_ = state_ == RecorderState::idle ? RecorderState::idle : RecorderState::completed;
    outboxUnsaved_ = true;
    storageError = error;
    // The text is kept so that outboxSaved() can recognise this failure in detail later.
    unsavedText_ = unwritablePrefix + error.message();
    failureKind.clear();
    // finishRecording() receives the error text and ends the capture, so the state changes below
    // are for a recorder that is not capturing.
    if (active()) {
        // Clips of this capture could not enter the outbox either.
        finishRecording(unsavedText_, "capture_error");
        return;
    }
    detail = unsavedText_;
    setState(RecorderState::failed);
}

void ServerVoiceRecorder::outboxSaved() {
    outboxUnsaved_ = false;
    storageError.reset();
    // The stored outbox no longer names these clips, so nothing will look for their audio.
    for (const auto& file : std::exchange(unsavedRemovals_, {})) {
        try {
            // The list was emptied before the loop, so a file that cannot be removed is not tried
            // again.
            files::remove(directory / file);
        } catch (const base::Error&) {
        }
    }
    // Only the failure this outbox error caused is lifted. If detail has since been replaced by
    // another message, the failed state stays.
    if (state_ == RecorderState::failed && detail == unsavedText_) {
        detail.clear();
        setState(unsavedFallback_);
    }
}

void ServerVoiceRecorder::remember(Resume record) {
    resume = std::move(record);
    try {
        files::write(directory / resumeFile, base::dumpCompact(resume->encode()), platform->writeOptions());
    } catch (const base::Error&) {
        // The record still holds in memory; it only would not survive a restart.
    }
}

void ServerVoiceRecorder::forgetResume() {
    resume.reset();
    try {
        files::remove(directory / resumeFile);
    } catch (const base::Error&) {
    }
}

// The record must match both the current server and the current account, no capture may be
// running, and this account must not be blocked for credit. A block on another account does not
// count.
bool ServerVoiceRecorder::resumable() const {
    if (!resume) return false;
    if (!origin || resume->origin != origin->string()) return false;
    if (resume->principal != principal) return false;
    if (active()) return false;
    return !uploadBlock || uploadBlock->principal != principal;
}

void ServerVoiceRecorder::blockUploads() {
    // The block is set in memory first, so it holds for this run even if writing it fails below.
    uploadBlock = UploadBlock{principal};
    try {
        guardStoredRecords();
        files::write(directory / uploadBlockFile, base::dumpCompact(uploadBlock->encode()), platform->writeOptions());
    } catch (const base::Error& error) {
        // This error stays; a later outbox save does not lift it.
        storageError = error;
        // With this mark cleared, save() no longer calls outboxSaved(), which would reset
        // storageError, and saveAgain() returns false without trying.
        outboxUnsaved_ = false;
    }
    forgetResume();
    generation = base::Uuid::random();
    // The last window must be sealed and enqueued before the connection is cleared, because
    // enqueue() drops a window when the connection is empty and the final words would be lost.
    if (auto window = accumulator.seal()) enqueue(std::move(*window));
    haltHardware();
    connection.clear();
    failureKind = "provider_credit_exhausted";
    detail = creditText;
    setState(RecorderState::failed);
}

// The file goes before the copy in memory: if removal throws, the block still stands in both
// places instead of coming back from disk after a restart. Another account's block is not touched.
void ServerVoiceRecorder::clearUploadBlock() {
    if (!uploadBlock || uploadBlock->principal != principal) return;
    const auto path = directory / uploadBlockFile;
    if (files::exists(path)) files::remove(path);
    uploadBlock.reset();
}

}  // namespace voice
