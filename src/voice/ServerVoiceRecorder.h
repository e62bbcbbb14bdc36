#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Error.h"
#include "base/Loop.h"
#include "base/Task.h"
#include "base/Url.h"
#include "base/Uuid.h"
#include "platform/ClipEncoder.h"
#include "platform/HttpClient.h"
#include "platform/MicrophonePlatform.h"
#include "platform/NetworkPathMonitor.h"
#include "voice/VoiceWindow.h"

namespace voice {
class VoiceAudioInput;
class VoiceHttpRequest;
class VoiceUploadTrace;
}  // namespace voice

namespace voice {

// The session states a recorder moves through; `text` gives the form pages and records carry.
enum class RecorderState { idle, starting, listening, completed, failed };

// The dictation engine of one server origin: its credentials, the state and message a page shows,
// the speech window, the outbox of clips in its own folder (read back and repaired at creation), a
// short clip log and a two-minute review ring. It is shared by reference with its own tasks, which
// hold it weakly. Main thread only.
//
// Its operations are spread over several files: this class's creation and state here, the stored
// records in ServerVoiceRecorderRecords.cpp, clips entering the outbox in ServerVoiceRecorderOutbox.cpp,
// the voice service's requests in ServerVoiceRecorderClient.cpp, the upload loop in
// ServerVoiceRecorderUploads.cpp and the page's status reply in ServerVoiceRecorderSnapshot.cpp.
class ServerVoiceRecorder : public std::enable_shared_from_this<ServerVoiceRecorder> {
public:
    // Where the words of a capture go, as the page names it.
    struct Context {
        std::string clientId;
        std::string focusId;
        std::string destination;

        nlohmann::json encode() const;
        // Nothing when a key is missing or not text.
        static std::optional<Context> decode(const nlohmann::json& value);
        bool operator==(const Context&) const = default;
    };

    // One outbox entry: a clip file and, once transcribed, its words.
    struct Item {
        std::string id;
        std::string origin;
        std::string principal;
        Context context;
        double started = 0;  // seconds since 1970
        double ended = 0;
        std::string file;                       // a plain name inside the recorder's folder
        std::optional<std::string> connection;  // the capture it came from
        std::optional<std::string> segment;     // the transcribed segment's JSON text

        bool pending() const { return !segment; }
        // The segment as the JSON object the voice service returned; nothing when its bytes are not
        // one, so a reply can leave out that item instead of failing.
        std::optional<nlohmann::json> segmentObject() const;

        nlohmann::json encode() const;
        // Nothing when a required key is missing or has the wrong type, or the segment is not base64.
        static std::optional<Item> decode(const nlohmann::json& value);
        bool operator==(const Item&) const = default;
    };

    // A capture the page may take up again.
    struct Resume {
        std::string origin;
        std::string principal;

        nlohmann::json encode() const;
        static std::optional<Resume> decode(const nlohmann::json& value);
        bool operator==(const Resume&) const = default;
    };

    // Uploads stopped for one voice account after its provider credit ran out.
    struct UploadBlock {
        std::string principal;

        nlohmann::json encode() const;
        static std::optional<UploadBlock> decode(const nlohmann::json& value);
        bool operator==(const UploadBlock&) const = default;
    };

    // A transcription flag kept for a retry.
    struct SavedFlag {
        std::string id;
        std::string principal;
        std::string evidence;
        std::string audio;

        nlohmann::json encode() const;
        static std::optional<SavedFlag> decode(const nlohmann::json& value);
        bool operator==(const SavedFlag&) const = default;
    };

    // What a recorder is made with besides its folder and origin.
    struct Services {
        std::shared_ptr<platform::MicrophonePlatform> platform;
        std::shared_ptr<const platform::ClipEncoder> encoder;
        std::unique_ptr<platform::NetworkPathMonitor> pathMonitor;
        // Carries every request to the voice service.
        std::shared_ptr<platform::HttpClient> session;
        // The one microphone input every recorder shares.
        std::shared_ptr<VoiceAudioInput> inputSource;
    };

    // The reply of a voice-service request: its JSON object (empty when the body is not one) and the
    // voice account it names.
    struct Reply {
        nlohmann::json body;
        std::string principal;
    };

    static constexpr const char* outboxFile = "words.json";
    static constexpr const char* resumeFile = "resume.json";
    static constexpr const char* uploadBlockFile = "upload-block.json";
    static constexpr const char* flagFile = "transcription-flag.json";
    static constexpr const char* errorDomain = "TernHollowVoice";
    static constexpr const char* creditText = "OpenAI credit is empty. Audio is saved. Top up, then tap the mic.";
    static constexpr const char* waitingText = "Dictation is waiting for uploads. Return to Quillon before continuing.";
    static constexpr const char* unreadablePrefix = "Saved dictation could not be opened: ";
    static constexpr const char* unwritablePrefix = "Saved dictation could not be written: ";
    static constexpr size_t reviewSize = 1'920'000;  // 120 s at 16,000 Hz
    static constexpr size_t clipLogSize = 16;
    static constexpr size_t outboxMost = 299;      // more items than this refuse a clip
    static constexpr size_t pendingLimit = 150;    // this many items without words refuse a clip
    static constexpr double transcribedKeep = 86'400;  // seconds a transcribed item is kept
    static constexpr const char* accountChangedText =
        "The signed-in voice account changed. Stop recording and sign in again.";
    static constexpr const char* recordingText = "Recording into the selected composer.";
    // While the microphone's stream is gone (its sound server died) and the capture waits for it.
    static constexpr const char* microphoneStoppedText = "The microphone stopped.";
    static constexpr const char* reopeningText = "The microphone stopped. Reopening it\u2026";
    static constexpr const char* deviceWord = "Linux";  // what the voice service calls this kind of device
    static constexpr base::Seconds requestLimit{40};   // without a byte moving
    static constexpr base::Seconds resourceLimit{45};  // for a whole exchange
    static constexpr base::Seconds transcribeTimeout{15};
    static constexpr base::Seconds preferenceTimeout{10};
    static constexpr std::size_t replyLimit = 4 * 1024 * 1024;  // bytes of a voice-service reply
    static constexpr base::Seconds drainLimit{8};
    static constexpr const char* alreadyRunningText = "The microphone is already running.";
    static constexpr const char* startingText = "Starting microphone\u2026";
    static constexpr const char* cancelledStartText = "Recording cancelled before the microphone opened.";
    static constexpr const char* notReadyToMoveText =
        "The microphone is not ready to move. Dictation stayed in its previous session.";
    static constexpr const char* invalidDestinationText = "Invalid dictation destination.";
    static constexpr base::Seconds permissionLimit{30};
    static constexpr base::Seconds watchInterval{5};
    static constexpr base::Seconds stallReopen{12};    // without a buffer before the microphone is reopened
    static constexpr base::Seconds stallLimit{300};    // without a buffer before the capture fails
    static constexpr base::Seconds reopenSpacing{10};

    // Creates the recorder: its folder (the platform's default folder when none is given), the
    // upload block and the outbox read back and repaired, the resume record, and the path monitor
    // started. It never throws: a failure of the stored data leaves it "failed".
    static std::shared_ptr<ServerVoiceRecorder> create(std::optional<std::filesystem::path> directory,
                                                       std::optional<base::Url> origin, Services services);

    ServerVoiceRecorder(const ServerVoiceRecorder&) = delete;
    ServerVoiceRecorder& operator=(const ServerVoiceRecorder&) = delete;
    ~ServerVoiceRecorder();

    // The items of an outbox index ("words.json"). Throws the corrupt-file error when the text is
    // not a list of items; an item naming a clip file outside the folder is left out.
    static std::vector<Item> readOutbox(std::string_view text);
    static std::string writeOutbox(const std::vector<Item>& items);

    // The error form of every failure the recorder raises itself.
    static base::Error failure(const std::string& message, int status = 1);
    static std::string_view text(RecorderState state);

    RecorderState state() const { return state_; }
    // Every change of the state after creation goes here: entering "failed" from another state
    // renews `failureId`, and `changed` hears of every assignment.
    void setState(RecorderState state);
    bool active() const { return state_ == RecorderState::starting || state_ == RecorderState::listening; }

    // Merges `fields` into the clip log entry of `id`, or appends one and keeps the last 16.
    void logClip(const std::string& id, const nlohmann::json& fields);

    // Writes the whole outbox to "words.json". After a failed save, the first that succeeds clears
    // the storage error and the failure the page was shown.
    void save();
    // Writes the outbox once more when an earlier save failed; true when the stored records are
    // usable afterwards. A start, a flush and a network change call it.
    bool saveAgain();
    // Remembers a capture that may be resumed; a failure to store it is ignored.
    void remember(Resume record);
    void forgetResume();
    bool resumable() const;
    // Stops uploads for the current account after its provider credit ran out, keeping the audio
    // heard so far, and fails the session with the credit text.
    void blockUploads();
    // Lifts the current account's upload block; throws when its file cannot be deleted.
    void clearUploadBlock();

    // Writes a sealed window as a clip file and enters it into the outbox. The file is encoded and
    // written off the main thread; clips enter the outbox in the order they were enqueued. A clip
    // that cannot be stored ends its capture with the error as the page's message.
    void enqueue(VoiceWindow::Window window);
    // Ends once every clip enqueued so far is in the outbox or has failed; never fails. A flush
    // waits for it before it picks the items to wait for.
    base::Task<void> clipsWritten() const { return clipsWritten_; }
    // Clips enqueued whose files are still being written; they count as pending items.
    size_t clipWritesInFlight() const { return writesInFlight_; }

    // Ends the current session: a new generation, the speech window sealed into a last clip, the
    // microphone released, "completed" for an empty reason and "failed" with it otherwise, a
    // "stopping" and a final stop record, and the stored clips kept uploading.
    // (ServerVoiceRecorderSession.cpp)
    void finishRecording(const std::string& reason, const std::string& diagnosticReason);
    // Stops the watchdog and leaves the shared input; the state stays.
    void haltHardware();

    // Notes the current network path's key; a different key while uploads run marks them rerouted
    // and cancels the transcription request under way at once.
    void networkChanged(const std::string& key);

    // One request to the voice service under "/api/voice/feed/": the base is `at`, else the
    // recorder's origin, and must be https; the bearer is `bearer`, else `token`. A reply outside
    // 2xx fails with the service's text and status (402 for an exhausted credit); a 2xx reply must
    // name the voice account, which is adopted when the recorder's own token changed accounts and
    // otherwise must be the recorder's. Transport errors pass unchanged; the three that suggest a
    // broken connection make later requests connect afresh.
    base::Task<Reply> call(std::string path, std::string method, std::optional<std::string> body,
                           std::vector<std::pair<std::string, std::string>> headers, base::Seconds timeout,
                           std::optional<base::Url> at = std::nullopt, std::optional<std::string> bearer = std::nullopt,
                           std::shared_ptr<VoiceUploadTrace> trace = nullptr);
    // Checks a page's token with the voice service (unless it is the one already checked for this
    // origin) and takes it; a different account is refused while the recorder is busy.
    base::Task<void> authorize(std::string token, std::optional<base::Url> at);
    // Carries the stored records of the current account over to `principal`.
    void rename(const std::string& principal);

    // The multipart body and the headers of one clip's transcription request.
    struct Transcription {
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    static Transcription transcription(const Item& item, const std::string& audio, const std::string& boundary);

    // A page's identifier: 1 to 160 of A–Z, a–z, 0–9, "_", ".", ":", "-".
    static bool validID(std::string_view value);
    // Whether a failed upload is worth sending again.
    static bool transient(const base::Error& error);
    // What the page reads about a failed upload that will be sent again.
    static std::string outage(const base::Error& error);

    // Starts the upload loop unless it runs, uploads are blocked for this account or the stored
    // data is unusable.
    void startUploads();

    // The status reply for `client`: the full form for the owner (or anyone while a recorder
    // without an owner failed), the short form otherwise. Items whose segment is not a JSON object
    // are left out.
    nlohmann::json snapshot(const std::string& client) const;
    // The ids an acknowledgement of `ids` by `client` for `messageOrigin` removes.
    std::vector<std::string> acknowledged(const std::vector<std::string>& ids, const std::string& client,
                                          const base::Url& messageOrigin) const;
    // The ids a flush for `messageOrigin` waits for.
    std::vector<std::string> flushed(const base::Url& messageOrigin) const;
    // Ends once no item of `ids` waits for words; fails when the recorder fails meanwhile or after 8 s.
    base::Task<void> drain(std::vector<std::string> ids);
    // Outbox items of this account still without words, clips being written included.
    std::size_t pendingItems() const;

    // The `count` most recent samples of the review ring, oldest first (count ≤ `reviewCount`).
    std::vector<std::int16_t> recentReview(size_t count) const;

    // Capture sessions: the page's start request, listening, moving a dictation between recorders.
    // (ServerVoiceRecorderSession.cpp)

    // The page's start: waits for the start before it, then re-aims the running capture of the same
    // client, or ends the capture under way and starts anew. Holds the recorder weakly.
    static base::Task<void> startRequest(std::weak_ptr<ServerVoiceRecorder> weak, base::Task<void> previous,
                                         std::string client, Context context, std::function<bool()> valid);
    // Asks for the microphone, opens the shared input and begins listening; `valid` is asked again
    // once the permission is known and once the input is open.
    base::Task<void> start(Context context, std::function<bool()> valid);
    void beginListening(base::Uuid generation);
    // Checks a page's message for a dictation moved to this recorder and gives its destination.
    base::Task<Context> prepareRoute(nlohmann::json message, base::Url origin);
    // Moves the listening capture of `source` (possibly this recorder) here, into `context`.
    void route(const Context& context, ServerVoiceRecorder& source);
    // Ends once the platform is in the foreground, or after `seconds`.
    base::Task<void> waitForForeground(base::Seconds seconds);
    // "state", "message" and "failure_kind" of the capture.
    nlohmann::json captureStatus() const;

    // Page commands and transcription flags (ServerVoiceRecorderCommands.cpp, ...Flags.cpp).

    // Answers one page voice message with the status snapshot for its client.
    base::Task<nlohmann::json> handle(nlohmann::json message, base::Url origin, bool allowStart,
                                      std::function<bool()> validStart);
    // Sends the page's transcription flag with the review ring's recent audio.
    base::Task<nlohmann::json> flag(nlohmann::json message);
    // Writes a block of accepted audio into the review ring at 16,000 Hz.
    void keepReviewAudio(const std::vector<float>& samples, double rate);

    // Receives the recorder's diagnostics records.
    std::function<void(const nlohmann::json&)> diagnostics;
    std::function<void()> changed;
    const std::shared_ptr<platform::MicrophonePlatform> platform;
    const std::shared_ptr<VoiceAudioInput> inputSource;
    double sampleRate = 48000;
    std::optional<base::Uuid> input;
    bool opening = false;
    std::string token;
    std::string principal;
    const std::optional<base::Url> origin;
    std::optional<Context> context;
    std::optional<std::string> owner;
    std::string connection;
    std::string detail;
    std::string failureId;
    std::string failureKind;
    // A failure of the stored data; while present no upload loop starts.
    std::optional<base::Error> storageError;
    std::vector<Item> items;
    base::Task<void> upload;
    base::Task<void> maintenance;
    base::Task<void> starting;
    std::vector<nlohmann::json> clipLog;
    base::Uuid generation = base::Uuid::random();
    base::Seconds lastBuffer{0};  // uptime
    bool streamLost = false;      // the input's stream ended under the listening capture
    base::Seconds lastReopen{-1e300};  // since 1970; the first reopen always qualifies
    base::Seconds lastWords{0};   // since 1970
    VoiceWindow accumulator;
    std::vector<std::int16_t> reviewSamples;
    size_t reviewPosition = 0;
    size_t reviewCount = 0;
    double reviewEnded = 0;
    std::string reviewConnection;
    base::Task<nlohmann::json> flagTask;
    std::shared_ptr<platform::HttpClient> session;
    std::unique_ptr<platform::NetworkPathMonitor> pathMonitor;
    std::optional<std::string> pathKey;
    bool rerouted = false;
    const std::filesystem::path directory;
    std::optional<Resume> resume;
    std::optional<UploadBlock> uploadBlock;

private:
    ServerVoiceRecorder(std::filesystem::path directory, std::optional<base::Url> origin, Services services);

    void load();
    void loadFailed(const base::Error& error);
    void startWatchingPath();
    // Refuses a write over a stored record that could not be read back.
    void guardStoredRecords() const;
    // An outbox save failed: the items stay in memory and their audio on disk, no upload loop
    // starts, and the page sees "failed" with the reason; a capture under way ends.
    void outboxNotSaved(const base::Error& error);
    // The outbox is on disk again after a failed save.
    void outboxSaved();
    void clipFailed(const base::Error& error, const std::string& id, const std::string& clipConnection);
    static base::Task<void> uploadLoop(std::weak_ptr<ServerVoiceRecorder> weak);
    // What the uploads tell a listening page ("" for the plain recording text). While the
    // microphone's stream is lost the page keeps reading that the microphone stopped: the words
    // waiting to send are not the news then.
    void noteUploads(const std::string& note);
    void stopForAccount(const std::string& id, const std::string& message);
    static base::Task<void> storeClip(std::weak_ptr<ServerVoiceRecorder> weak, base::Task<void> before,
                                      base::Task<std::string> written, Item item);

    // Capture sessions (ServerVoiceRecorderSession.cpp).
    using Listener = std::function<void(const std::vector<float>& samples, double rate)>;
    // The microphone permission; fails when it is refused or not answered within 30 s.
    base::Task<void> requestPermission();
    // Joins the shared input under a fresh listener identifier and takes its rate.
    base::Task<void> openInput(base::Uuid generation);
    // The listener of subscription `id` in capture `generation`: feeds the speech window.
    Listener receiveInput(base::Uuid id, base::Uuid generation);
    // Checks every 5 s that a listening capture still gets audio (and words, where time is limited).
    static base::Task<void> watch(std::weak_ptr<ServerVoiceRecorder> weak, base::Uuid generation);
    // Reopens a stalled microphone, at most every 10 s; never fails.
    base::Task<void> reopen();
    void recordStop(const std::string& state, const std::string& cause, const std::string& traceId,
                    base::Seconds began);
    static base::Task<void> closeBackgroundTask(std::weak_ptr<ServerVoiceRecorder> weak, base::Task<void> uploads,
                                                base::Uuid id);
    // Leaves the shared input under `id`, unless it no longer lists that listener.
    void leaveInput(const base::Uuid& id);

    RecorderState state_ = RecorderState::idle;
    std::shared_ptr<const platform::ClipEncoder> encoder_;
    std::optional<base::Error> loadError_;
    // The stored outbox lags behind `items` since a save failed; `storageError` is that failure.
    bool outboxUnsaved_ = false;
    // What the page was shown for it, and the state that follows once a save succeeds again.
    std::string unsavedText_;
    RecorderState unsavedFallback_ = RecorderState::idle;
    // Audio of clips gone from `items` whose removal the stored outbox does not hold yet.
    std::vector<std::string> unsavedRemovals_;
    base::Task<void> clipsWritten_;
    size_t writesInFlight_ = 0;
    // The transcription request under way, for a network change to cancel.
    std::weak_ptr<VoiceHttpRequest> transcribing_;
};

}  // namespace voice
