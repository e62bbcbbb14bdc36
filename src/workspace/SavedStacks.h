#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Defaults.h"
#include "base/Url.h"
#include "workspace/SavedStack.h"

namespace workspace {

// The saved stacks, the selected stack and the windows to restore, kept in the user defaults.
// The list only ever holds stackable origins (never the try-out server or a marketing site),
// each once, in the order they were added, with valid names; every change is stored at once.
// Unreadable stored elements are skipped, and nothing here reports an error. Main thread only.
class SavedStacks {
public:
    static constexpr std::string_view stacksKey = "savedTernHollows.v1";
    static constexpr std::string_view selectedKey = "selectedTernHollow.v1";
    static constexpr std::string_view windowsKey = "ternHollowWindows.v1";
    static constexpr std::string_view seededKey = "defaultStackSeeded.v1";
    static constexpr std::string_view consentKey = "microphoneOriginConsent.v1";
    static constexpr std::size_t maxNameLength = 80;  // user-perceived characters
    static constexpr std::size_t maxMergeItems = 128;

    explicit SavedStacks(base::Defaults& defaults);

    // The hosted default stack, "Concourse", offered once on first launch.
    static const SavedStack& defaultStack();
    // The product's public web sites, which are never stacks.
    static std::span<const std::string_view> marketingHosts();

    // The origin `url` stands for when it may be saved as a stack, else nothing.
    static std::optional<base::Url> permanent(const base::Url& url);
    // The same for an address in any form that WorkspaceAddress::parse accepts, a bare host too.
    static std::optional<base::Url> permanent(std::string_view address);
    // `text` trimmed when it is an acceptable display name, else nothing.
    static std::optional<std::string> name(std::string_view text);
    // The host, with ":" and the port when the origin has one.
    static std::string defaultName(const base::Url& origin);

    const std::vector<SavedStack>& entries() const { return entries_; }
    base::Defaults& defaults() const { return defaults_; }

    // The stored selection while it names a saved stack, else the first saved stack.
    std::optional<base::Url> selected() const;

    void seedDefault();
    // Saves the stack of `url` (keeping the name of one already saved) and selects it.
    void add(const base::Url& url);
    // Replaces the list with the page's list of {"origin", "label"} items, all or nothing: false
    // when any item is unacceptable. Saved stacks keep their names; left-out ones are removed.
    bool merge(const std::vector<std::map<std::string, std::string>>& servers);

    // The stored windows whose stack is saved and whose page belongs to it.
    std::vector<SavedStackWindow> windows() const;
    void setWindows(const std::vector<SavedStackWindow>& windows);

private:
    bool contains(const base::Url& origin) const;
    std::vector<SavedStackWindow> restorable(std::vector<SavedStackWindow> windows) const;
    void remove(const base::Url& origin);
    void save();
    void store(std::string_view key, nlohmann::json value);
    void storeData(std::string_view key, const std::string& text);

    base::Defaults& defaults_;
    std::vector<SavedStack> entries_;
};

}  // namespace workspace
