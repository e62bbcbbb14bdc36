/*
 * Builds the error page as one string with its styles inline. Each value passed in goes through
 * escaped before it is joined to the fixed markup, and any value added later must too.
 */
#include "workspace/LoadErrorPage.h"

namespace workspace::LoadErrorPage {

std::string escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // A single pass never escapes its own output: "a<b&c" becomes "a&lt;b&amp;c". Since "'" stays
    // as it is, attributes holding a value must use double quotes.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string html(const std::optional<base::Url>& retry, const std::string& title, const std::string& reason,
                 const std::string& code, const std::string& network) {
    // Without a retry address the page still has a link, which leads to about:blank, while the
    // address reads "unknown".
    const std::string address = retry ? retry->string() : std::string("unknown");
    const std::string link = retry ? retry->string() : std::string("about:blank");
    return "<!doctype html><meta charset=\"utf-8\"><meta name=\"color-scheme\" content=\"light dark\">"
           "<title>Quillon is unreachable</title>\n"
           "<style>:root{color:#17211c;background:#edf7f1}a{color:#1f6b45;background:transparent}\n"
           "@media(prefers-color-scheme:dark){:root{color:#e6efe9;background:#141c18}a{color:#9fd8b4}}\n"
           "body{font:15px -apple-system,system-ui;margin:18vh auto;max-width:520px;padding:0 24px}\n"
           "dl{font-size:13px;opacity:.8}dt{float:left;width:90px}dd{margin:0 0 4px 90px;word-break:break-all}"
           "</style>\n"
           "<h1>" +
           escaped(title) + "</h1><p>" + escaped(reason) + "</p>\n<dl><dt>Address</dt><dd>" + escaped(address) +
           "</dd><dt>Error</dt><dd>" + escaped(code) + "</dd>\n<dt>Network</dt><dd>" + escaped(network) +
           "</dd></dl>\n<p><a href=\"" + escaped(link) +
           "\">Retry</a> or press Ctrl+R. This window retries by itself when your network reconnects.</p>";
}

}  // namespace workspace::LoadErrorPage
