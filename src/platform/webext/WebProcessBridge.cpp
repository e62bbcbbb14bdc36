#include "platform/webext/WebProcessBridge.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/webext/BridgeProtocol.h"

namespace platform::webext {

namespace protocol = platform::bridge_protocol;

namespace {

WebKitWebProcessExtension* processExtension = nullptr;
WebKitScriptWorld* bridgeWorld = nullptr;

constexpr const char* bodyNotJson = "The message body cannot be sent as JSON.";
constexpr const char* documentGone = "The page that posted the message is gone.";

// Reads a posted value as a structured clone does (own enumerable properties, array elements,
// strings, numbers, booleans, null) and writes that copy as JSON. It runs in the bridge world, whose
// Object, Array and JSON the page cannot touch, and the copy is made of that world's objects, so no
// toJSON, prototype getter or replaced built-in of the page changes what is sent. As in JSON,
// undefined, function and symbol members are left out (null in arrays); BigInts and cycles throw,
// and so does a body that is itself undefined, a function or a symbol. A lone surrogate in a string
// or a member name becomes U+FFFD, since JSON text in UTF-8 cannot hold it and the string is
// otherwise a valid body.
constexpr const char* copyFunctionName = "quillonBridgeCopy";
constexpr const char* copyScript = R"js((() => {
  const keys = Object.keys, isArray = Array.isArray, stringify = JSON.stringify, create = Object.create;
  const finite = Number.isFinite, SetType = Set, wellFormed = String.prototype.toWellFormed;
  const text = (s) => wellFormed.call(s);
  return function (value) {
    const open = new SetType();
    const copy = (v) => {
      switch (typeof v) {
        case "string": return text(v);
        case "boolean": return v;
        case "number": return finite(v) ? v : null;
        case "undefined": case "function": case "symbol": return undefined;
        case "object": if (v === null) return null; break;
        default: throw new TypeError("no JSON form");
      }
      if (open.has(v)) throw new TypeError("cycle");
      open.add(v);
      let out;
      if (isArray(v)) {
        out = [];
        const length = v.length;
        for (let i = 0; i < length; i++) {
          const item = copy(v[i]);
          out[i] = item === undefined ? null : item;
        }
      } else {
        out = create(null);
        const names = keys(v);
        for (let i = 0; i < names.length; i++) {
          const item = copy(v[names[i]]);
          if (item !== undefined) out[text(names[i])] = item;
        }
      }
      open.delete(v);
      return out;
    };
    const result = copy(value);
    return result === undefined ? null : stringify(result);
  };
})())js";

// Watches, from the bridge world, the links the main frame's page follows: a plain click (or Return)
// on a link that the page did not take over and that navigates this frame itself. The bridge world's
// own built-ins and DOM wrappers are used, so page script cannot change what is reported.
constexpr const char* linkFunctionName = "quillonMainFrameLink";
constexpr const char* linkWatchScript = R"js((() => {
  const report = quillonMainFrameLink, Anchor = HTMLAnchorElement, Area = HTMLAreaElement;
  addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey ||
        event.altKey) {
      return;
    }
    for (const node of event.composedPath()) {
      if (!(node instanceof Anchor) && !(node instanceof Area)) continue;
      const target = node.target;
      if (!node.hasAttribute("href") || node.hasAttribute("download") ||
          (target && target !== "_self" && target !== "_top" && target !== "_parent")) {
        return;
      }
      report(node.href);
      return;
    }
  });
})())js";

// Each new document of a frame gets a new generation; handlers made for an older one are dead.
GQuark generationQuark() { return g_quark_from_static_string("quillon-bridge-generation"); }
GQuark configuredQuark() { return g_quark_from_static_string("quillon-bridge-configured"); }

guintptr frameMark(WebKitFrame* frame, GQuark quark) {
    return GPOINTER_TO_SIZE(g_object_get_qdata(G_OBJECT(frame), quark));
}
void setFrameMark(WebKitFrame* frame, GQuark quark, guintptr value) {
    g_object_set_qdata(G_OBJECT(frame), quark, GSIZE_TO_POINTER(value));
}

template <class T>
struct GObjectUnref {
    void operator()(T* object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using Owned = std::unique_ptr<T, GObjectUnref<T>>;

struct GFreeString {
    void operator()(char* text) const { g_free(text); }
};
using OwnedString = std::unique_ptr<char, GFreeString>;

// What every handler of one frame's document knows about it, fixed when the document configured
// its handlers. The frame is held weakly: a handler must never keep a frame alive.
struct Document {
    GWeakRef frame;
    guint64 pageId = 0;
    guintptr generation = 0;
    std::string protocol;
    std::string host;
    guint16 port = 0;

    Document() { g_weak_ref_init(&frame, nullptr); }
    ~Document() { g_weak_ref_clear(&frame); }
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
};

struct Handler {
    std::shared_ptr<Document> document;
    std::string name;
    bool replies = false;
};

// The configure function of one frame in the bridge world.
struct ConfigureTarget {
    GWeakRef frame;
    guint64 pageId = 0;

    ConfigureTarget() { g_weak_ref_init(&frame, nullptr); }
    ~ConfigureTarget() { g_weak_ref_clear(&frame); }
    ConfigureTarget(const ConfigureTarget&) = delete;
    ConfigureTarget& operator=(const ConfigureTarget&) = delete;
};

// A promise waiting for its view's reply. It holds the page's context and the settle functions
// only until the reply arrives, so a finished page is never kept alive.
struct Pending {
    Owned<JSCContext> context;
    Owned<JSCValue> resolve;
    Owned<JSCValue> reject;
};

void rejectWithError(JSCContext* context, JSCValue* reject, const char* text) {
    Owned<JSCValue> errorType(jsc_context_get_value(context, "Error"));
    Owned<JSCValue> error;
    if (errorType && jsc_value_is_constructor(errorType.get())) {
        error.reset(jsc_value_constructor_call(errorType.get(), G_TYPE_STRING, text, G_TYPE_NONE));
    }
    if (!error || jsc_context_get_exception(context)) {
        // The page broke its own Error; it still learns the text.
        jsc_context_clear_exception(context);
        error.reset(jsc_value_new_string(context, text));
    }
    Owned<JSCValue> ignored(jsc_value_function_call(reject, JSC_TYPE_VALUE, error.get(), G_TYPE_NONE));
    jsc_context_clear_exception(context);
}

void settle(Pending& pending, WebKitUserMessage* reply) {
    JSCContext* context = pending.context.get();
    GVariant* parameters = reply ? webkit_user_message_get_parameters(reply) : nullptr;
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::replyFormat))) {
        rejectWithError(context, pending.reject.get(), protocol::notAnswered);
        return;
    }
    gboolean ok = FALSE;
    const char* text = nullptr;
    g_variant_get(parameters, "(b&s)", &ok, &text);
    if (!ok) {
        rejectWithError(context, pending.reject.get(), text);
        return;
    }
    Owned<JSCValue> value(jsc_value_new_from_json(context, text));
    if (!value || jsc_context_get_exception(context)) {
        jsc_context_clear_exception(context);
        rejectWithError(context, pending.reject.get(), protocol::notAnswered);
        return;
    }
    Owned<JSCValue> ignored(jsc_value_function_call(pending.resolve.get(), JSC_TYPE_VALUE, value.get(), G_TYPE_NONE));
    jsc_context_clear_exception(context);
}

void replied(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    Owned<WebKitUserMessage> reply(webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error));
    g_clear_error(&error);
    settle(*pending, reply.get());
}

void keepSettleFunctions(JSCValue* resolve, JSCValue* reject, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    pending->resolve.reset(JSC_VALUE(g_object_ref(resolve)));
    pending->reject.reset(JSC_VALUE(g_object_ref(reject)));
}

void rejectAtOnce(JSCValue*, JSCValue*, gpointer text) {
    // Thrown inside the executor, this rejects the new promise with a TypeError of the page's realm.
    jsc_context_throw_with_name(jsc_context_get_current(), "TypeError", static_cast<const char*>(text));
}

// A post that cannot be sent: a handler with a reply gives a rejected promise, one without throws.
JSCValue* refuse(JSCContext* context, const Handler& handler, const char* text) {
    if (handler.replies) return jsc_value_new_promise(context, rejectAtOnce, const_cast<char*>(text));
    jsc_context_throw_with_name(context, "TypeError", text);
    return jsc_value_new_undefined(context);
}

// The posted value as JSON text, or null when it has no JSON form (undefined itself included).
char* copyAsJson(WebKitFrame* frame, JSCValue* body) {
    if (jsc_value_is_undefined(body)) return nullptr;
    Owned<JSCContext> bridge(webkit_frame_get_js_context_for_script_world(frame, bridgeWorld));
    if (!bridge) return nullptr;
    Owned<JSCValue> copy(jsc_context_get_value(bridge.get(), copyFunctionName));
    if (!copy || !jsc_value_is_function(copy.get())) {
        copy.reset(jsc_context_evaluate(bridge.get(), copyScript, -1));
        if (!copy || jsc_context_get_exception(bridge.get()) || !jsc_value_is_function(copy.get())) {
            jsc_context_clear_exception(bridge.get());
            return nullptr;
        }
        jsc_context_set_value(bridge.get(), copyFunctionName, copy.get());
    }
    Owned<JSCValue> json(jsc_value_function_call(copy.get(), JSC_TYPE_VALUE, body, G_TYPE_NONE));
    if (jsc_context_get_exception(bridge.get())) {
        jsc_context_clear_exception(bridge.get());
        return nullptr;
    }
    if (!json || !jsc_value_is_string(json.get())) return nullptr;
    return jsc_value_to_string(json.get());
}

JSCValue* post(GPtrArray* arguments, gpointer data) {
    const auto& handler = *static_cast<Handler*>(data);
    JSCContext* context = jsc_context_get_current();

    Owned<WebKitFrame> frame(WEBKIT_FRAME(g_weak_ref_get(&handler.document->frame)));
    WebKitWebPage* page = nullptr;
    if (frame && frameMark(frame.get(), generationQuark()) == handler.document->generation) {
        page = webkit_web_process_extension_get_page(processExtension, handler.document->pageId);
    }
    if (!page) return refuse(context, handler, documentGone);

    JSCValue* body = arguments->len > 0 ? static_cast<JSCValue*>(g_ptr_array_index(arguments, 0)) : nullptr;
    OwnedString json(body ? copyAsJson(frame.get(), body) : nullptr);
    if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
    if (!json || !g_utf8_validate(json.get(), -1, nullptr)) return refuse(context, handler, bodyNotJson);

    const char* frameUrl = webkit_frame_get_uri(frame.get());
    const Document& document = *handler.document;
    GVariant* parameters = g_variant_new(protocol::postFormat, handler.name.c_str(), json.get(), handler.replies,
                                         webkit_frame_is_main_frame(frame.get()), frameUrl ? frameUrl : "",
                                         document.protocol.c_str(), document.host.c_str(), document.port);
    WebKitUserMessage* message = webkit_user_message_new(protocol::postMessageName, parameters);

    if (!handler.replies) {
        webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
        return jsc_value_new_undefined(context);
    }
    auto* pending = new Pending{Owned<JSCContext>(JSC_CONTEXT(g_object_ref(context))), nullptr, nullptr};
    JSCValue* promise = jsc_value_new_promise(context, keepSettleFunctions, pending);
    webkit_web_page_send_message_to_view(page, message, nullptr, replied, pending);
    return promise;
}

void mainFrameLink(const char* href, gpointer data) {
    WebKitWebPage* page = webkit_web_process_extension_get_page(processExtension, *static_cast<guint64*>(data));
    if (!page || !href || !g_utf8_validate(href, -1, nullptr)) return;
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new(protocol::mainFrameLinkMessageName, g_variant_new(protocol::mainFrameLinkFormat, href)),
        nullptr, nullptr, nullptr);
}

void deleteHandler(gpointer data) { delete static_cast<Handler*>(data); }
void deleteConfigureTarget(gpointer data) { delete static_cast<ConfigureTarget*>(data); }

bool defineConstant(JSCValue* object, const char* name, JSCValue* value) {
    // Neither writable nor configurable: page script can neither replace nor redefine it.
    jsc_value_object_define_property_data(object, name, JSC_VALUE_PROPERTY_ENUMERABLE, value);
    JSCContext* context = jsc_value_get_context(object);
    if (!jsc_context_get_exception(context)) return true;
    jsc_context_clear_exception(context);
    return false;
}

// The handlers of one page in the views' table: {"self": list, "pages": {"<page id>": list}}, each
// list [{"name": text, "replies": Boolean}, ...]. The page's own entry wins over "self".
std::vector<std::pair<std::string, bool>> handlersOf(guint64 pageId, const char* json) {
    std::vector<std::pair<std::string, bool>> handlers;
    const auto table = nlohmann::json::parse(json ? json : "", nullptr, false);
    if (!table.is_object()) return handlers;
    const nlohmann::json* list = nullptr;
    if (const auto pages = table.find("pages"); pages != table.end() && pages->is_object()) {
        if (const auto own = pages->find(std::to_string(pageId)); own != pages->end()) list = &*own;
    }
    if (!list) {
        if (const auto self = table.find("self"); self != table.end()) list = &*self;
    }
    if (!list || !list->is_array()) return handlers;
    for (const auto& item : *list) {
        if (!item.is_object() || !item.contains("name") || !item.contains("replies")) continue;
        const auto& name = item["name"];
        const auto& replies = item["replies"];
        if (!name.is_string() || !replies.is_boolean() || name.get_ref<const std::string&>().empty()) continue;
        handlers.emplace_back(name.get<std::string>(), replies.get<bool>());
    }
    return handlers;
}

// The document's origin as the engine serializes it, read in the bridge world where page script
// cannot shadow it: an about:blank or srcdoc document has its creator's origin, an opaque one "null".
void readOrigin(JSCContext* bridgeContext, Document& document) {
    Owned<JSCValue> value(jsc_context_get_value(bridgeContext, "origin"));
    if (!value || !jsc_value_is_string(value.get())) return;
    OwnedString text(jsc_value_to_string(value.get()));
    GUri* uri = g_uri_parse(text.get(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return;
    document.protocol = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
    document.host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    const int port = g_uri_get_port(uri);
    document.port = port > 0 && port <= 65535 ? static_cast<guint16>(port) : 0;
    g_uri_unref(uri);
}

void configure(const char* json, gpointer data) {
    auto* target = static_cast<ConfigureTarget*>(data);
    Owned<WebKitFrame> frame(WEBKIT_FRAME(g_weak_ref_get(&target->frame)));
    if (!frame) return;
    // Once per document, and only for a document whose page world has been set up.
    const guintptr generation = frameMark(frame.get(), generationQuark());
    if (generation == 0 || frameMark(frame.get(), configuredQuark()) == generation) return;
    setFrameMark(frame.get(), configuredQuark(), generation);

    auto document = std::make_shared<Document>();
    g_weak_ref_set(&document->frame, frame.get());
    document->pageId = target->pageId;
    document->generation = generation;
    readOrigin(jsc_context_get_current(), *document);

    const auto configured = handlersOf(target->pageId, json);
    if (configured.empty()) return;  // a page without handlers has no window.webkit at all

    Owned<JSCContext> page(webkit_frame_get_js_context(frame.get()));
    Owned<JSCValue> handlers(jsc_value_new_object(page.get(), nullptr, nullptr));
    for (auto& [name, replies] : configured) {
        Owned<JSCValue> function(jsc_value_new_function_variadic(page.get(), "postMessage", G_CALLBACK(post),
                                                                  new Handler{document, name, replies},
                                                                  deleteHandler, JSC_TYPE_VALUE));
        Owned<JSCValue> handler(jsc_value_new_object(page.get(), nullptr, nullptr));
        defineConstant(handler.get(), "postMessage", function.get());
        defineConstant(handlers.get(), name.c_str(), handler.get());
    }
    Owned<JSCValue> webkit(jsc_value_new_object(page.get(), nullptr, nullptr));
    defineConstant(webkit.get(), "messageHandlers", handlers.get());
    Owned<JSCValue> global(jsc_context_get_global_object(page.get()));
    defineConstant(global.get(), "webkit", webkit.get());
}

}  // namespace

void WebProcessBridge::install(WebKitWebProcessExtension* extension) {
    static WebProcessBridge bridge;
    if (bridge.extension_) return;
    processExtension = extension;
    bridge.extension_ = extension;
    bridge.world_ = webkit_script_world_new_with_name(protocol::worldName);
    bridgeWorld = bridge.world_;
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(pageWorldCleared), &bridge);
    g_signal_connect(bridge.world_, "window-object-cleared", G_CALLBACK(bridgeWorldCleared), &bridge);
}

void WebProcessBridge::pageWorldCleared(WebKitScriptWorld*, WebKitWebPage*, WebKitFrame* frame, gpointer) {
    setFrameMark(frame, generationQuark(), frameMark(frame, generationQuark()) + 1);
}

void WebProcessBridge::bridgeWorldCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    Owned<JSCContext> context(webkit_frame_get_js_context_for_script_world(frame, world));
    auto* target = new ConfigureTarget;
    g_weak_ref_set(&target->frame, frame);
    target->pageId = webkit_web_page_get_id(page);
    Owned<JSCValue> function(jsc_value_new_function(context.get(), protocol::configureFunction, G_CALLBACK(configure),
                                                    target, deleteConfigureTarget, G_TYPE_NONE, 1, G_TYPE_STRING));
    jsc_context_set_value(context.get(), protocol::configureFunction, function.get());
    if (!webkit_frame_is_main_frame(frame)) return;

    Owned<JSCValue> report(jsc_value_new_function(context.get(), linkFunctionName, G_CALLBACK(mainFrameLink),
                                                  new guint64(webkit_web_page_get_id(page)),
                                                  [](gpointer data) { delete static_cast<guint64*>(data); }, G_TYPE_NONE,
                                                  1, G_TYPE_STRING));
    jsc_context_set_value(context.get(), linkFunctionName, report.get());
    Owned<JSCValue> ignored(jsc_context_evaluate(context.get(), linkWatchScript, -1));
    jsc_context_clear_exception(context.get());
}

}  // namespace platform::webext
