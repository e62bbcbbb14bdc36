#include <webkit/webkit-web-process-extension.h>

#include "platform/webext/BridgeProtocol.h"
#include "platform/webext/WebProcessBridge.h"

// WebKit calls this once in every new web process of the application's web context, with the
// protocol version the UI process speaks; an extension of another build stays idle rather than
// misread its messages.
extern "C" G_MODULE_EXPORT void webkit_web_process_extension_initialize_with_user_data(
    WebKitWebProcessExtension* extension, GVariant* data) {
    if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE_UINT32)) return;
    if (g_variant_get_uint32(data) != platform::bridge_protocol::version) return;
    platform::webext::WebProcessBridge::install(extension);
}
