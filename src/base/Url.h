#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// One item of a URL's query: the text before the first "=" and the text after it, both
// percent-decoded. An item written without "=" has no value, which differs from an empty value.
struct QueryItem {
    std::string name;
    std::optional<std::string> value;

    bool operator==(const QueryItem&) const = default;
};

// An absolute URL, split per RFC 3986 by GLib's strict parser; text it cannot split is no URL.
// The scheme keeps its case as written; user, password and host read percent-decoded (a host is
// never converted to or from IDNA); path, query and fragment keep their escapes, and `path()` and
// `queryItems()` give them decoded. Two URLs are equal when their absolute strings are equal.
class Url {
public:
    // The components of a URL to build; every text is plain (decoded) and is escaped as needed.
    struct Parts {
        std::string scheme;
        std::optional<std::string> user;
        std::optional<std::string> password;
        std::optional<std::string> host;
        std::optional<int> port;
        std::string path;
        std::optional<std::vector<QueryItem>> queryItems;
        std::optional<std::string> fragment;
    };

    static std::optional<Url> parse(std::string_view text);
    // Nothing when the parts do not form an absolute URL (no scheme, a path that does not begin
    // with "/" after a host, a port out of range, a user or port without a host).
    static std::optional<Url> build(const Parts& parts);

    const std::string& scheme() const { return scheme_; }
    const std::optional<std::string>& user() const { return user_; }
    const std::optional<std::string>& password() const { return password_; }
    const std::optional<std::string>& host() const { return host_; }
    std::optional<int> port() const { return port_; }
    // The path percent-decoded; `encodedPath()` as written.
    std::string path() const;
    const std::string& encodedPath() const { return path_; }
    // Whether the text's path held "." or ".." segments, which parsing removed from `path()`.
    bool hadDotSegments() const { return hadDotSegments_; }
    // The query as written (percent-encoded), absent when the URL has no "?".
    const std::optional<std::string>& query() const { return query_; }
    // The query split at "&"; absent without a query, empty for an empty query.
    std::optional<std::vector<QueryItem>> queryItems() const;
    // The fragment as written (percent-encoded), absent when the URL has no "#".
    const std::optional<std::string>& fragment() const { return fragment_; }

    // The URL as one text, the form used for storing and comparing.
    const std::string& string() const { return text_; }

    // The decoded components, ready to change and `build` again.
    Parts parts() const;

    bool operator==(const Url& other) const { return text_ == other.text_; }

private:
    Url() = default;

    std::string text_;
    std::string scheme_;
    std::optional<std::string> user_;
    std::optional<std::string> password_;
    std::optional<std::string> host_;
    std::optional<int> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
    bool hadDotSegments_ = false;
};

}  // namespace base
