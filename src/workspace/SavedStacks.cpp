#include "workspace/SavedStacks.h"

#include <algorithm>
#include <stdexcept>

#include "BuildSettings.h"
#include "base/Error.h"
#include "base/Json.h"
#include "base/Text.h"
#include "workspace/WorkspaceAddress.h"

namespace workspace {

namespace {

using nlohmann::json;

// The elements of a stored JSON array. Elements are decoded one by one by the caller and a bad
// one is skipped, so that one damaged element cannot cost the user the rest of the list.
std::vector<json> storedElements(const base::Defaults& defaults, std::string_view key) {
    const auto text = defaults.data(std::string(key));
    if (!text) return {};
    auto document = base::parseJson(*text);
    if (!document || !document->is_array()) return {};
    return document->get<std::vector<json>>();
}

std::optional<base::Url> urlAt(const json& element, std::string_view key) {
    const auto text = base::stringAt(element, key);
    return text ? base::Url::parse(*text) : std::nullopt;
}

std::optional<SavedStack> decodeStack(const json& element) {
    auto url = urlAt(element, "url");
    auto name = base::stringAt(element, "name");
    if (!url || !name) return std::nullopt;
    return SavedStack{std::move(*url), std::move(*name)};
}

std::optional<SavedStackWindow> decodeWindow(const json& element) {
    auto origin = urlAt(element, "origin");
    auto url = urlAt(element, "url");
    if (!origin || !url) return std::nullopt;
    return SavedStackWindow{std::move(*origin), std::move(*url)};
}

// Compact JSON text, or nothing when a string in `value` is not valid UTF-8.
std::optional<std::string> encoded(const json& value) {
    try {
        return value.dump();
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

}  // namespace

SavedStacks::SavedStacks(base::Defaults& defaults) : defaults_(defaults) {
    for (const json& element : storedElements(defaults_, stacksKey)) {
        const auto stack = decodeStack(element);
        if (!stack) continue;
        const auto origin = permanent(stack->url);
        if (!origin || contains(*origin)) continue;
        entries_.push_back({*origin, name(stack->name).value_or(defaultName(*origin))});
    }
}

const SavedStack& SavedStacks::defaultStack() {
    static const SavedStack stack = [] {
        auto origin = WorkspaceAddress::parse(build::defaultStackOrigin);
        if (!origin) throw std::logic_error("The defaultStackOrigin build setting is not an https origin.");
        return SavedStack{*origin, "Concourse"};
    }();
    return stack;
}

std::span<const std::string_view> SavedStacks::marketingHosts() { return build::marketingHosts; }

std::optional<base::Url> SavedStacks::permanent(const base::Url& url) { return permanent(url.string()); }

std::optional<base::Url> SavedStacks::permanent(std::string_view address) {
    auto origin = WorkspaceAddress::parse(address);
    if (!origin) return std::nullopt;
    const std::string& host = *origin->host();
    if (host == WorkspaceAddress::trialOrigin().host()) return std::nullopt;
    const auto hosts = marketingHosts();
    if (std::find(hosts.begin(), hosts.end(), host) != hosts.end()) return std::nullopt;
    return origin;
}

std::optional<std::string> SavedStacks::name(std::string_view text) {
    if (!base::text::isValidUtf8(text)) return std::nullopt;
    std::string trimmed = base::text::trimmed(text);
    if (trimmed.empty() || base::text::graphemeCount(trimmed) > maxNameLength) return std::nullopt;
    if (base::text::containsControlOrFormat(trimmed)) return std::nullopt;
    return trimmed;
}

std::string SavedStacks::defaultName(const base::Url& origin) {
    std::string host = origin.host().value_or("Quillon");
    const std::string port = origin.port() ? ":" + std::to_string(*origin.port()) : "";
    // A host too long for a name is shortened, keeping the port in view, so that the name passes
    // `name` when a page merges the list back. Origin hosts are ASCII: one byte per character.
    if (host.size() + port.size() > maxNameLength) host = host.substr(0, maxNameLength - port.size() - 1) + "…";
    return host + port;
}

std::optional<base::Url> SavedStacks::selected() const {
    if (const auto text = defaults_.string(std::string(selectedKey))) {
        if (auto origin = WorkspaceAddress::parse(*text); origin && contains(*origin)) return origin;
    }
    if (entries_.empty()) return std::nullopt;
    return entries_.front().url;
}

void SavedStacks::seedDefault() {
    if (defaults_.boolean(std::string(seededKey)) == true) return;
    // Marked first, so the default stack is offered once even when the user removes it later.
    store(seededKey, true);
    if (contains(defaultStack().url)) return;
    entries_.push_back(defaultStack());
    save();
}

void SavedStacks::add(const base::Url& url) {
    const auto origin = permanent(url);
    if (!origin) return;
    if (!contains(*origin)) entries_.push_back({*origin, defaultName(*origin)});
    store(selectedKey, origin->string());
    save();
}

bool SavedStacks::merge(const std::vector<std::map<std::string, std::string>>& servers) {
    if (servers.size() > maxMergeItems) return false;
    std::vector<SavedStack> incoming;
    for (const auto& item : servers) {
        const auto origin = item.find("origin");
        const auto label = item.find("label");
        if (item.size() != 2 || origin == item.end() || label == item.end()) return false;
        // Taken as an address, so that an origin written without its scheme is no reason to
        // refuse the whole list.
        auto stack = permanent(std::string_view(origin->second));
        auto name = SavedStacks::name(label->second);
        if (!stack || !name) return false;
        incoming.push_back({std::move(*stack), std::move(*name)});
    }

    const auto isIncoming = [&](const base::Url& origin) {
        return std::any_of(incoming.begin(), incoming.end(), [&](const SavedStack& stack) { return stack.url == origin; });
    };
    const std::vector<SavedStack> before = entries_;
    for (const SavedStack& entry : before) {
        if (!isIncoming(entry.url)) remove(entry.url);
    }
    for (SavedStack& stack : incoming) {
        if (!contains(stack.url)) entries_.push_back(std::move(stack));
    }
    save();
    return true;
}

void SavedStacks::remove(const base::Url& origin) {
    json consent = defaults_.object(std::string(consentKey)).value_or(json::object());
    consent.erase(origin.string());
    store(consentKey, std::move(consent));

    std::erase_if(entries_, [&](const SavedStack& entry) { return entry.url == origin; });
    save();

    auto kept = windows();
    std::erase_if(kept, [&](const SavedStackWindow& window) { return window.origin == origin; });
    setWindows(kept);
}

std::vector<SavedStackWindow> SavedStacks::windows() const {
    std::vector<SavedStackWindow> stored;
    for (const json& element : storedElements(defaults_, windowsKey)) {
        if (auto window = decodeWindow(element)) stored.push_back(std::move(*window));
    }
    return restorable(std::move(stored));
}

void SavedStacks::setWindows(const std::vector<SavedStackWindow>& windows) {
    json list = json::array();
    for (const SavedStackWindow& window : restorable(windows)) {
        list.push_back({{"origin", window.origin.string()}, {"url", window.url.string()}});
    }
    if (const auto text = encoded(list)) storeData(windowsKey, *text);
}

bool SavedStacks::contains(const base::Url& origin) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const SavedStack& entry) { return entry.url == origin; });
}

std::vector<SavedStackWindow> SavedStacks::restorable(std::vector<SavedStackWindow> windows) const {
    std::erase_if(windows, [&](const SavedStackWindow& window) {
        return !contains(window.origin) || !WorkspaceAddress::sameOrigin(window.url, window.origin);
    });
    return windows;
}

void SavedStacks::save() {
    json list = json::array();
    for (const SavedStack& entry : entries_) list.push_back({{"url", entry.url.string()}, {"name", entry.name}});
    if (const auto text = encoded(list)) storeData(stacksKey, *text);
}

// A failed write stays in the defaults' memory and is retried with its next change; letting it
// escape here would leave an operation such as a merge applied only in part.
void SavedStacks::store(std::string_view key, json value) {
    try {
        defaults_.set(std::string(key), std::move(value));
    } catch (const base::Error&) {
    }
}

void SavedStacks::storeData(std::string_view key, const std::string& text) {
    try {
        defaults_.setData(std::string(key), text);
    } catch (const base::Error&) {
    }
}

}  // namespace workspace
