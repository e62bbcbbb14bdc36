/*
 * Tells web pages which bridge handlers they have, through one user script in each member's
 * content manager. Joining, leaving or changing a page id alters one entry and then replaces the
 * scripts of all members, because each script carries the table of all current pages. An entry
 * outlasts `leave` and goes only with this object.
 */
#include "platform/gtk/GtkBridgeConfiguration.h"

#include <string>

#include "base/Json.h"
#include "platform/webext/BridgeProtocol.h"

namespace platform::gtk {

namespace protocol = platform::bridge_protocol;

namespace {

// A handler `save` that replies gives `[{"name":"save","replies":true}]`; no handlers give an
// empty array.
nlohmann::json listOf(const std::vector<BridgeHandler>& handlers) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& handler : handlers) list.push_back({{"name", handler.name}, {"replies", handler.replies}});
    return list;
}

}  // namespace

// The script is withdrawn while the reference taken in `join` still keeps the manager alive.
GtkBridgeConfiguration::~GtkBridgeConfiguration() {
    for (auto& [member, entry] : members_) {
        withdraw(entry);
        g_object_unref(entry.content);
    }
}

GtkBridgeConfiguration::Member GtkBridgeConfiguration::join(WebKitUserContentManager* content, std::uint64_t pageId,
                                                            const std::vector<BridgeHandler>& handlers) {
    const Member member = next_++;
    Entry entry;
    entry.content = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content));
    entry.pageId = pageId;
    entry.handlers = handlers;
    members_.emplace(member, std::move(entry));
    publish();
    return member;
}

void GtkBridgeConfiguration::leave(Member member) {
    auto found = members_.find(member);
    if (found == members_.end()) return;
    // The member's manager keeps a script: the pages of views it opened may still run with it.
    found->second.left = true;
    // The member's own list is now empty, and `publish` leaves its page out of the table the
    // others get.
    found->second.handlers.clear();
    publish();
}

void GtkBridgeConfiguration::movePage(Member member, std::uint64_t pageId) {
    auto found = members_.find(member);
    // An unchanged id stops here, as publishing rebuilds every member's script.
    if (found == members_.end() || found->second.pageId == pageId) return;
    found->second.pageId = pageId;
    publish();
}

void GtkBridgeConfiguration::withdraw(Entry& entry) {
    if (!entry.script) return;
    webkit_user_content_manager_remove_script(entry.content, entry.script);
    webkit_user_script_unref(entry.script);
    entry.script = nullptr;
}

void GtkBridgeConfiguration::publish() {
    nlohmann::json pages = nlohmann::json::object();
    for (const auto& [member, entry] : members_) {
        if (!entry.left) pages[std::to_string(entry.pageId)] = listOf(entry.handlers);
    }
    for (auto& [member, entry] : members_) {
        // Passed as a JSON string literal to the extension's function in the bridge world, where
        // page script can neither see nor call it.
        const nlohmann::json table = {{"self", listOf(entry.handlers)}, {"pages", pages}};
        // The inner dump writes the table as JSON and the outer one quotes that text:
        // `{"pages":{}}` becomes `"{\"pages\":{}}"`, a valid script argument whatever the handler
        // names contain.
        const std::string source =
            std::string(protocol::configureFunction) + "(" + base::dumpCompact(base::dumpCompact(table)) + ");";
        WebKitUserScript* script = webkit_user_script_new_for_world(
            source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
            protocol::worldName, nullptr, nullptr);
        // The old script goes first, so that a manager holds one configuration at a time.
        withdraw(entry);
        webkit_user_content_manager_add_script(entry.content, script);
        entry.script = script;
    }
}

}  // namespace platform::gtk
