#include "base/Url.h"

#include <cstring>
#include <memory>

#include <glib.h>

namespace base {

namespace {

// Path, query and fragment stay encoded so that an escaped "/", "&" or "=" keeps its meaning;
// NON_DNS keeps a host as written instead of converting it to IDNA, as the callers' host checks
// expect.
constexpr auto parseFlags = static_cast<GUriFlags>(G_URI_FLAGS_HAS_PASSWORD | G_URI_FLAGS_ENCODED_PATH |
                                                   G_URI_FLAGS_ENCODED_QUERY | G_URI_FLAGS_ENCODED_FRAGMENT |
                                                   G_URI_FLAGS_NON_DNS);

// Characters that stay unescaped in each component besides RFC 3986's unreserved ones.
constexpr const char* subDelims = "!$&'()*+,;=";
constexpr const char* passwordAllowed = "!$&'()*+,;=:";
constexpr const char* pathAllowed = "!$&'()*+,;=:@/";
constexpr const char* fragmentAllowed = "!$&'()*+,;=:@/?";
// In a query item "&", "=", "+" and "#" would change how it splits, so they are escaped.
constexpr const char* queryItemAllowed = "!$'()*,;:@/?";

struct GFreeDeleter {
    void operator()(char* text) const { g_free(text); }
};
using GText = std::unique_ptr<char, GFreeDeleter>;

std::optional<std::string> optionalText(const char* text) {
    if (!text) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> percentDecoded(std::string_view text) {
    GBytes* bytes = g_uri_unescape_bytes(text.data(), static_cast<gssize>(text.size()), nullptr, nullptr);
    if (!bytes) return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string result(data ? data : "", size);
    g_bytes_unref(bytes);
    return result;
}

std::string escaped(const std::string& text, const char* allowed) {
    return GText(g_uri_escape_string(text.c_str(), allowed, FALSE)).get();
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    const std::string owned(text);
    // GLib reads C strings, so an embedded NUL would silently cut the text short.
    if (owned.find('\0') != std::string::npos) return std::nullopt;

    GError* error = nullptr;
    GUri* parsed = g_uri_parse(owned.c_str(), parseFlags, &error);
    if (!parsed) {
        g_clear_error(&error);
        return std::nullopt;
    }
    std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(parsed, &g_uri_unref);

    // GLib removes dot segments while parsing; a path without a host that then begins with "//"
    // would read as an authority, so GLib cannot write the URL back and such a text is no URL.
    const char* path = g_uri_get_path(uri.get());
    if (!g_uri_get_host(uri.get()) && path[0] == '/' && path[1] == '/') return std::nullopt;

    Url url;
    // GLib lower-cases the scheme; the text begins with it, so it is taken back as written.
    url.scheme_ = owned.substr(0, std::strlen(g_uri_get_scheme(uri.get())));
    url.user_ = optionalText(g_uri_get_user(uri.get()));
    url.password_ = optionalText(g_uri_get_password(uri.get()));
    url.host_ = optionalText(g_uri_get_host(uri.get()));
    if (const int port = g_uri_get_port(uri.get()); port >= 0) url.port_ = port;
    url.path_ = path;
    // Splitting alone keeps the path as written, so comparing tells whether dot segments were removed.
    char* writtenPath = nullptr;
    if (g_uri_split(owned.c_str(), parseFlags, nullptr, nullptr, nullptr, nullptr, &writtenPath, nullptr, nullptr,
                    nullptr)) {
        url.hadDotSegments_ = std::strcmp(writtenPath, path) != 0;
    }
    g_free(writtenPath);
    url.query_ = optionalText(g_uri_get_query(uri.get()));
    url.fragment_ = optionalText(g_uri_get_fragment(uri.get()));

    // GLib escapes what the text left unescaped (spaces, raw non-ASCII bytes), so the joined
    // text is a well-formed URL even when the input was not quite one.
    GText joined(g_uri_join_with_user(parseFlags, url.scheme_.c_str(), g_uri_get_user(uri.get()),
                                      g_uri_get_password(uri.get()), nullptr, g_uri_get_host(uri.get()),
                                      g_uri_get_port(uri.get()), path, g_uri_get_query(uri.get()),
                                      g_uri_get_fragment(uri.get())));
    if (!joined) return std::nullopt;
    url.text_ = joined.get();
    return url;
}

std::optional<Url> Url::build(const Parts& parts) {
    if (parts.scheme.empty()) return std::nullopt;
    if (!parts.host && (parts.user || parts.password || parts.port)) return std::nullopt;
    if (parts.host && !parts.path.empty() && parts.path.front() != '/') return std::nullopt;
    if (!parts.host && parts.path.starts_with("//")) return std::nullopt;
    if (parts.port && (*parts.port < 0 || *parts.port > 65535)) return std::nullopt;

    std::optional<std::string> user, password, host, query, fragment;
    if (parts.user) user = escaped(*parts.user, subDelims);
    if (parts.password) password = escaped(*parts.password, passwordAllowed);
    if (parts.host) host = g_hostname_is_ip_address(parts.host->c_str()) ? *parts.host : escaped(*parts.host, subDelims);
    if (parts.queryItems) {
        query.emplace();
        for (const QueryItem& item : *parts.queryItems) {
            if (!query->empty()) *query += '&';
            *query += escaped(item.name, queryItemAllowed);
            if (item.value) *query += "=" + escaped(*item.value, queryItemAllowed);
        }
    }
    if (parts.fragment) fragment = escaped(*parts.fragment, fragmentAllowed);
    const std::string path = escaped(parts.path, pathAllowed);

    auto c = [](const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; };
    GText joined(g_uri_join_with_user(G_URI_FLAGS_ENCODED, parts.scheme.c_str(), c(user), c(password), nullptr,
                                      c(host), parts.port.value_or(-1), path.c_str(), c(query), c(fragment)));
    if (!joined) return std::nullopt;
    return parse(joined.get());
}

std::string Url::path() const { return percentDecoded(path_).value_or(path_); }

std::optional<std::vector<QueryItem>> Url::queryItems() const {
    if (!query_) return std::nullopt;
    std::vector<QueryItem> items;
    if (query_->empty()) return items;
    std::string_view rest = *query_;
    while (true) {
        const auto end = rest.find('&');
        const std::string_view item = rest.substr(0, end);
        const auto equals = item.find('=');
        QueryItem decoded;
        const std::string_view name = item.substr(0, equals);
        decoded.name = percentDecoded(name).value_or(std::string(name));
        if (equals != std::string_view::npos) {
            const std::string_view value = item.substr(equals + 1);
            decoded.value = percentDecoded(value).value_or(std::string(value));
        }
        items.push_back(std::move(decoded));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return items;
}

Url::Parts Url::parts() const {
    Parts parts{scheme_, user_, password_, host_, port_, path(), queryItems(), std::nullopt};
    if (fragment_) parts.fragment = percentDecoded(*fragment_).value_or(*fragment_);
    return parts;
}

}  // namespace base
