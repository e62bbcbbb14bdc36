#pragma once

#include <memory>
#include <string>

#include "platform/WebView.h"
#include "platform/Window.h"

namespace workspace {

// Find on page for one window: its find bar searches its page, case-insensitively and wrapping
// around, after every edit from the top of the page, and says "No matches" when the text is not
// there; a result that arrives after the text changed is dropped. Main thread only; create it with
// `std::make_shared`, and drop it with its window.
class FindBar : public std::enable_shared_from_this<FindBar> {
public:
    static constexpr const char* noMatches = "No matches";
    static constexpr const char* clearSelectionScript = "getSelection().removeAllRanges()";
    static constexpr const char* selectionScript = "getSelection().toString()";

    FindBar(platform::FindBar& bar, std::weak_ptr<platform::WebView> page);
    FindBar(const FindBar&) = delete;
    FindBar& operator=(const FindBar&) = delete;

    // Connects the bar's edits, steps and dismissal; once, after creation.
    void attach();

    // Shows the bar with `text` (when not empty) and searches for it from the top.
    void open(const std::string& text);
    // Shows the bar with the keyboard focus in its field and its text selected.
    void show();
    // Shows the bar when hidden, then one find step.
    void findMatch(bool backwards);
    // One find step with the field's text.
    void find(bool backwards);
    // The field's text was edited.
    void changed();
    void close();
    // Opens the bar with the page's selected text; nothing without a selection.
    void findSelection();

private:
    // Clears the page's selection, so that the search starts at the top, then finds forwards.
    void findFromTop();

    platform::FindBar& bar_;
    std::weak_ptr<platform::WebView> page_;
};

}  // namespace workspace
