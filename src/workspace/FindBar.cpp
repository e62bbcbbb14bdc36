/*
 * Edits and newly opened text go through `findFromTop`, which clears the page's selection and then
 * calls `find`; steps call `find` directly and so go on from the current match. Page calls finish
 * later, and their callbacks hold weak pointers, so a result that outlives the bar is dropped.
 */
#include "workspace/FindBar.h"

#include <utility>

namespace workspace {

FindBar::FindBar(platform::FindBar& bar, std::weak_ptr<platform::WebView> page) : bar_(bar), page_(std::move(page)) {}

// Kept out of the constructor because `weak_from_this` is empty until a shared pointer owns the
// object; handlers made there would never lock.
void FindBar::attach() {
    std::weak_ptr<FindBar> weak = weak_from_this();
    bar_.changed = [weak] {
        if (auto self = weak.lock()) self->changed();
    };
    bar_.step = [weak](bool backwards) {
        if (auto self = weak.lock()) self->find(backwards);
    };
    bar_.dismissed = [weak] {
        if (auto self = weak.lock()) self->close();
    };
}

void FindBar::find(bool backwards) {
    const std::string text = bar_.text();
    auto page = page_.lock();
    if (text.empty() || !page) {
        bar_.setStatus("");
        return;
    }
    auto task = page->find(text, platform::FindOptions{backwards, true, true});
    std::weak_ptr<FindBar> weak = weak_from_this();
    task.onDone([task, weak, text] {
        auto self = weak.lock();
        // A newer search is under way; its own result will speak.
        if (!self || self->bar_.text() != text) return;
        // `failed` is tested before `get`, so a search that failed reads as no match.
        const bool found = !task.failed() && task.get();
        self->bar_.setStatus(found ? "" : noMatches);
    });
}

void FindBar::findFromTop() {
    auto page = page_.lock();
    if (!page) return;
    auto cleared = page->evaluateJavaScript(clearSelectionScript);
    std::weak_ptr<FindBar> weak = weak_from_this();
    // Runs whether or not the script succeeded. `find` reads the field again at this point, so it
    // searches for the text as it is now.
    cleared.onDone([cleared, weak] {
        if (auto self = weak.lock()) self->find(false);
    });
}

void FindBar::changed() { findFromTop(); }

// Empty text leaves the field as it was and starts no search. Otherwise the text is set first,
// because `find` takes it from the bar.
void FindBar::open(const std::string& text) {
    if (!text.empty()) bar_.setText(text);
    bar_.show();
    if (!text.empty()) findFromTop();
}

void FindBar::show() { bar_.show(); }

void FindBar::findMatch(bool backwards) {
    if (!bar_.visible()) bar_.show();
    find(backwards);
}

void FindBar::close() {
    bar_.hide();
    bar_.setStatus("");
}

void FindBar::findSelection() {
    auto page = page_.lock();
    if (!page) return;
    auto selection = page->evaluateJavaScript(selectionScript);
    std::weak_ptr<FindBar> weak = weak_from_this();
    selection.onDone([selection, weak] {
        auto self = weak.lock();
        if (!self || selection.failed() || !selection.get().is_string()) return;
        const auto text = selection.get().get<std::string>();
        if (!text.empty()) self->open(text);
    });
}

}  // namespace workspace
