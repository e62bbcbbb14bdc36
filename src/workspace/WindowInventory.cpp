/*
 * Reports on the open stack windows, closes them by origin, saves pictures of them and decides
 * whether the application may restart. The page list belongs to WorkspaceWindows and can change
 * whenever control returns to the main loop, so asynchronous steps hold weak pointers and look
 * pages up again. Questions put to a page run through a Race against a timer, which keeps a silent
 * page from holding up the reply. Snapshots go through drawing, writing, pruning and a page query,
 * in that order.
 */
#include "workspace/WindowInventory.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "base/AtomicFile.h"
#include "base/Error.h"
#include "base/Json.h"
#include "voice/MicrophoneConsent.h"
#include "voice/VoiceRecorders.h"
#include "workspace/WorkspaceAddress.h"
#include "workspace/WorkspaceWindows.h"

namespace workspace {

namespace {

// A view without an origin gives an empty string, so the JSON field is present either way.
std::string originText(const WorkspaceWebView& view) {
    return view.workspaceOrigin ? view.workspaceOrigin->string() : std::string();
}

template <class T>
std::optional<std::string> failure(const base::Task<T>& task) {
    // Nothing means the task did not fail. A failure of unknown type gives an empty string, so
    // callers must test the optional and not the text.
    if (!task.failed()) return std::nullopt;
    try {
        std::rethrow_exception(task.error());
    } catch (const base::Error& error) {
        return error.message();
    } catch (const std::exception& error) {
        return std::string(error.what());
    } catch (...) {
    }
    return std::string();
}

// Keeps the newest snapshots: the names carry equal-length millisecond counts, so they sort by age.
void prune(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        auto name = it->path().filename().string();
        if (name.starts_with(WindowInventory::snapshotPrefix)) names.push_back(std::move(name));
    }
    // A listing that broke off is incomplete, so nothing is deleted on the strength of it.
    if (error) names.clear();
    std::sort(names.begin(), names.end());
    if (names.size() <= WindowInventory::keptSnapshots) return;
    // Removes from the oldest end. If keptSnapshots were 10, a folder of 12 would lose indexes 0
    // and 1, as 2 + 10 is no longer below 12. A file that cannot be removed is left for a later
    // prune.
    for (size_t i = 0; i + WindowInventory::keptSnapshots < names.size(); ++i) {
        std::error_code ignored;
        std::filesystem::remove(folder / names[i], ignored);
    }
}

// One answer wins: the page's or the time limit's.
template <class Value>
struct Race {
    bool answered = false;
    base::Timer limit;
    std::function<void(Value)> finish;

    // Later calls do nothing, so finish runs at most once. The flag is set before finish is
    // called, which keeps a nested settle from running it again.
    void settle(Value value) {
        if (answered) return;
        answered = true;
        limit.cancel();
        // Moved into a local so that what finish captured is released after this call, even while
        // a pending answer still holds the race.
        auto done = std::move(finish);
        done(std::move(value));
    }
};

}  // namespace

bool WindowInventory::recording(const WorkspaceWebView& view) const {
    // Compares identity through a weak pointer; an entry whose view is gone locks to null and
    // matches no view.
    return std::any_of(windows_.recordingViews.begin(), windows_.recordingViews.end(),
                       [&](const auto& entry) { return entry.second.value.lock().get() == &view; });
}

nlohmann::json WindowInventory::windowList() const {
    auto list = nlohmann::json::array();
    for (const auto& page : windows_.pages()) {
        list.push_back({{"origin", originText(*page.view)},
                        {"url", page.view->view().url()},
                        {"front", page.window->isActive()},
                        {"recording", recording(*page.view)}});
    }
    return list;
}

std::optional<WindowInventory::Closed> WindowInventory::closeWindows(const std::string& origin) {
    auto parsed = WorkspaceAddress::parse(origin);
    // Nothing stands for an unreadable origin; a readable one without windows gives zero counts
    // instead.
    if (!parsed) return std::nullopt;
    Closed counts;
    std::vector<platform::Window*> closing;
    for (const auto& page : windows_.pages()) {
        // `parsed` holds a value here, so a page without an origin never matches.
        if (page.view->workspaceOrigin != parsed) continue;
        if (recording(*page.view)) {
            ++counts.recording;
        } else {
            // Closing waits until the loop is over, because it would change the list being walked.
            // The raw pointer serves only for comparison until the page is found again.
            closing.push_back(page.window.get());
        }
    }
    // Closing a window changes the list of pages, so each is looked up again first.
    for (auto* window : closing) {
        const auto& pages = windows_.pages();
        auto still = std::find_if(pages.begin(), pages.end(),
                                  [window](const WorkspaceWindows::Page& page) { return page.window.get() == window; });
        if (still == pages.end()) continue;
        still->window->close();
        ++counts.closed;
    }
    return counts;
}

void WindowInventory::snapshot(const std::optional<std::string>& origin, const std::filesystem::path& root,
                               SnapshotDone done) {
    std::optional<base::Url> target;
    if (origin) {
        target = WorkspaceAddress::parse(*origin);
        if (!target) {
            done(false, "Invalid origin " + *origin + ".");
            return;
        }
    }
    // These pointers reach into the live page list and are good only until this function returns;
    // the callback below finds its page anew.
    std::vector<const WorkspaceWindows::Page*> candidates;
    for (const auto& page : windows_.pages()) {
        if (!target || page.view->workspaceOrigin == target) candidates.push_back(&page);
    }
    if (candidates.empty()) {
        done(false, target ? "No window is open on " + *origin + "." : "No stack window is open.");
        return;
    }
    const WorkspaceWindows::Page* chosen = nullptr;
    auto focused = windows_.focusedView();
    // The active window comes first, then the page with the focused view, then the first
    // candidate. Each pass acts only while nothing is chosen.
    for (auto* page : candidates) {
        if (!chosen && page->window->isActive()) chosen = page;
    }
    for (auto* page : candidates) {
        if (!chosen && page->view == focused) chosen = page;
    }
    if (!chosen) chosen = candidates.front();

    std::weak_ptr<WorkspaceWindows> weak = windows_.weak_from_this();
    std::weak_ptr<WorkspaceWebView> weakView = chosen->view;
    auto taking = chosen->view->view().snapshot();
    // The task is captured by its own callback so that its result can still be read there.
    taking.onDone([taking, weak, weakView, root, done = std::move(done)] {
        auto self = weak.lock();
        auto view = weakView.lock();
        const WorkspaceWindows::Page* page = nullptr;
        if (self && view) {
            for (const auto& entry : self->pages()) {
                if (entry.view == view) page = &entry;
            }
        }
        // The window may have closed while the engine drew its picture.
        if (!page) {
            done(false, "Window closed.");
            return;
        }
        auto& window = *page->window;
        auto error = failure(taking);
        if (error || taking.get().png.empty()) {
            // An empty picture and a failure without a message both read "no image"; the window's
            // state is added because it helps explain why nothing was drawn.
            std::string reason = error && !error->empty() ? *error : "no image";
            done(false, "Snapshot failed: " + reason + " (visible=" + (window.isVisible() ? "true" : "false") +
                            ", minimized=" + (window.isMinimized() ? "true" : "false") + ")");
            return;
        }
        const auto& picture = taking.get();

        const std::filesystem::path folder = root / snapshotFolder;
        auto millis = static_cast<long long>(std::floor(base::mainLoop().now().count() * 1000));
        std::string name;
        try {
            base::ensurePrivateDirectory(folder);
            // Two snapshots within one millisecond take the next free one, so neither replaces the other.
            for (;; ++millis) {
                // If the file for 1700000000000 exists, 1700000000001 is tried next. When the
                // existence test itself fails it returns false, so the search ends and the write
                // reports the trouble.
                name = snapshotPrefix + std::to_string(millis) + ".png";
                std::error_code ignored;
                if (!std::filesystem::exists(folder / name, ignored)) break;
            }
            // Mode 0600 lets only the owner read the picture, which may show private work.
            base::writeFileAtomically(folder / name, picture.png, 0600);
        } catch (const base::Error& failed) {
            done(false, "Could not save snapshot: " + failed.message());
            return;
        }
        // Runs after the write, so the new file counts towards the number kept.
        prune(folder);

        nlohmann::json reply = {
            {"path", std::string(snapshotFolder) + "/" + name},
            {"bytes", picture.png.size()},
            {"width", picture.width},
            {"height", picture.height},
            {"origin", originText(*view)},
            {"url", view->view().url()},
            {"front", window.isActive()},
            {"visible", window.isVisible()},
            // GTK has no occlusion state; a window shown and not minimized counts as on screen.
            {"on_screen", window.isVisible()},
            {"loading", view->view().isLoading()},
            {"appearance", window.drawsDark() ? "dark" : "light"},
        };
        // The picture is already saved at this point, so whatever the page answers, the reply is a
        // success and only its "page" field differs.
        auto race = std::make_shared<Race<std::optional<std::string>>>();
        race->finish = [reply, done](std::optional<std::string> state) mutable {
            // The page's state is added as a string, not as nested JSON. Without a state the field
            // is left out.
            if (state) reply["page"] = *state;
            done(true, base::dumpCompact(reply));
        };
        race->limit = base::mainLoop().after(pageAnswerLimit, [race] { race->settle(std::string(pageSilent)); });
        auto state = view->view().evaluateJavaScript(pageStateScript);
        state.onDone([state, race] {
            if (auto error = failure(state)) {
                // The description is data: it goes through the encoder, never pasted into quotes.
                race->settle(base::dumpCompact(nlohmann::json{{"error", *error}}));
            } else if (state.get().is_string()) {
                race->settle(state.get().get<std::string>());
            } else {
                // The script ran but returned something other than a string, so the reply goes out
                // without a "page" field.
                race->settle(std::nullopt);
            }
        });
    });
}

bool WindowInventory::restartAllowedNow() const {
    // An unanswered microphone question blocks a restart, as do the reasons restartBlocked knows.
    if (!windows_.microphoneConsent().pending.empty()) return false;
    return !windows_.restartBlocked();
}

// Asks each stack and auxiliary page whether it can be reloaded, and answers true only if they all
// agree in time and the application's own state allows it both before and after.
void WindowInventory::canRestartForUpdate(std::function<void(bool)> done) {
    std::vector<std::shared_ptr<WorkspaceWebView>> views;
    for (const auto& page : windows_.pages()) views.push_back(page.view);
    for (const auto& page : windows_.auxiliaries()) views.push_back(page.view);
    // Tested before the empty case, so a pending consent refuses the restart even with no page
    // open.
    if (!restartAllowedNow()) {
        done(false);
        return;
    }
    if (views.empty()) {
        done(true);
        return;
    }
    std::weak_ptr<WorkspaceWindows> weak = windows_.weak_from_this();
    auto race = std::make_shared<Race<bool>>();
    race->finish = [weak, done = std::move(done)](bool ready) {
        // Consent or dictation may have started while the pages answered.
        auto self = weak.lock();
        // If WorkspaceWindows is gone by now, the answer is false.
        done(ready && self && self->inventory().restartAllowedNow());
    };
    // Silence counts as a refusal, unlike in snapshot, where the reply still goes out.
    race->limit = base::mainLoop().after(pageAnswerLimit, [race] { race->settle(false); });
    // Shared by the callbacks, which outlive this call. With three views it goes 3, 2, 1, 0, and
    // the last agreement settles the race.
    auto remaining = std::make_shared<size_t>(views.size());
    for (const auto& view : views) {
        auto answer = view->view().evaluateJavaScript(reloadGuardScript);
        answer.onDone([answer, race, remaining] {
            if (race->answered) return;
            // Only a real boolean true agrees; a failed script, null or the string "true" refuses
            // for the whole application at once.
            const bool ready = !answer.failed() && answer.get().is_boolean() && answer.get().get<bool>();
            if (!ready) {
                race->settle(false);
            } else if (--*remaining == 0) {
                race->settle(true);
            }
        });
    }
}

}  // namespace workspace
