#include "base/Url.h"

#include <gtest/gtest.h>

namespace {

using base::QueryItem;
using base::Url;
using std::nullopt;
using std::optional;
using std::string;

struct SplitCase {
    const char* text;
    string scheme;
    optional<string> user, password, host;
    optional<int> port;
    string encodedPath;
    optional<string> query, fragment;
};

TEST(UrlTest, SplitsComponents) {
    const SplitCase cases[] = {
        // The scheme keeps its case; the host is percent-decoded and keeps its case.
        {"HTTPS://Ex%41mple.COM:8443/a%2Fb?x=1#top", "HTTPS", nullopt, nullopt, "ExAmple.COM", 8443, "/a%2Fb", "x=1", "top"},
        {"https://u:p%40ss@example.com", "https", "u", "p@ss", "example.com", nullopt, "", nullopt, nullopt},
        // An empty user is still a user, so callers that refuse user names refuse this.
        {"https://@example.com", "https", "", nullopt, "example.com", nullopt, "", nullopt, nullopt},
        {"https://:pw@example.com", "https", "", "pw", "example.com", nullopt, "", nullopt, nullopt},
        // A decoded host is not turned into IDNA, so host checks see what was written.
        {"https://b%C3%BCcher.example", "https", nullopt, nullopt, "b\u00fccher.example", nullopt, "", nullopt, nullopt},
        {"https://[::1]:8443/", "https", nullopt, nullopt, "::1", 8443, "/", nullopt, nullopt},
        {"https://example.com:", "https", nullopt, nullopt, "example.com", nullopt, "", nullopt, nullopt},
        {"https://example.com:0", "https", nullopt, nullopt, "example.com", 0, "", nullopt, nullopt},
        {"https://example.com:00443", "https", nullopt, nullopt, "example.com", 443, "", nullopt, nullopt},
        {"https://example.com?#", "https", nullopt, nullopt, "example.com", nullopt, "", "", ""},
        {"quillon://session/0123456789ab?origin", "quillon", nullopt, nullopt, "session", nullopt, "/0123456789ab",
         "origin", nullopt},
        {"about:blank", "about", nullopt, nullopt, nullopt, nullopt, "blank", nullopt, nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = Url::parse(c.text);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->user(), c.user);
        EXPECT_EQ(url->password(), c.password);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->encodedPath(), c.encodedPath);
        EXPECT_EQ(url->query(), c.query);
        EXPECT_EQ(url->fragment(), c.fragment);
    }
}

TEST(UrlTest, RefusesTextItCannotSplit) {
    const string withNul = string("https://example.com/a") + '\0' + "b";
    for (const string& text : {string(), string("example.com"), string("/relative/path"),
                               string("https://example.com/%zz"), string("https://example.com:65536"),
                               string("https://example.com:99999999999"), string("https://ex%00ample.com"),
                               string("https://[::1"), withNul,
                               // Without a host, a path that reads "//…" once its dot segments are
                               // removed would turn into an authority.
                               string("a:/.//b"), string("a:/..//b"), string("x:/.//y://"), string("a:b/..//c")}) {
        EXPECT_FALSE(Url::parse(text)) << text;
    }
}

TEST(UrlTest, DecodesPathAndKeepsItsEscapesApart) {
    const auto url = Url::parse("https://example.com/a%2Fb%20c");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->encodedPath(), "/a%2Fb%20c");
    EXPECT_EQ(url->path(), "/a/b c");
}

TEST(UrlTest, QueryItemsTellNoValueFromEmptyValue) {
    const auto url = Url::parse("https://example.com/?a=1&b&c=&d=%26%3D+x&=e&&origin=https%3A%2F%2Fx.example");
    ASSERT_TRUE(url);
    const std::vector<QueryItem> expected = {
        {"a", "1"}, {"b", nullopt}, {"c", ""}, {"d", "&=+x"}, {"", "e"}, {"", nullopt}, {"origin", "https://x.example"},
    };
    EXPECT_EQ(url->queryItems(), expected);

    EXPECT_EQ(Url::parse("https://example.com/")->queryItems(), nullopt);
    EXPECT_EQ(Url::parse("https://example.com/?")->queryItems(), std::vector<QueryItem>{});
}

TEST(UrlTest, AbsoluteStringIsWellFormedAndDecidesEquality) {
    // Characters the text left unescaped are escaped, so the string is always a valid URL.
    EXPECT_EQ(Url::parse("https://example.com/a b?q=\xc3\xa9 x")->string(), "https://example.com/a%20b?q=%C3%A9%20x");
    EXPECT_EQ(Url::parse("https://example.com:443/x?y#z")->string(), "https://example.com:443/x?y#z");
    EXPECT_EQ(*Url::parse("https://example.com"), *Url::parse("https://example.com"));
    EXPECT_NE(*Url::parse("https://example.com"), *Url::parse("https://example.com/"));
    EXPECT_NE(*Url::parse("https://example.com"), *Url::parse("https://Example.com"));
}

TEST(UrlTest, BuildsFromPlainComponents) {
    Url::Parts parts;
    parts.scheme = "https";
    parts.host = "example.com";
    parts.port = 8443;
    parts.path = "/workspace/";
    parts.queryItems = std::vector<QueryItem>{{"session", "0123456789ab"}, {"flag", nullopt}};
    const auto page = Url::build(parts);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->string(), "https://example.com:8443/workspace/?session=0123456789ab&flag");

    // Text that would change how the URL splits is escaped and reads back unchanged.
    parts.port = nullopt;
    parts.path = "/a b/%";
    parts.queryItems = std::vector<QueryItem>{{"k=&", "v&w=x+y #\u00e9"}};
    parts.fragment = "f g";
    const auto url = Url::build(parts);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->string(), "https://example.com/a%20b/%25?k%3D%26=v%26w%3Dx%2By%20%23%C3%A9#f%20g");
    EXPECT_EQ(url->path(), "/a b/%");
    EXPECT_EQ(url->queryItems(), parts.queryItems);
    EXPECT_EQ(Url::build(url->parts()), url);

    Url::Parts ipv6;
    ipv6.scheme = "https";
    ipv6.host = "::1";
    ipv6.port = 8443;
    EXPECT_EQ(Url::build(ipv6)->string(), "https://[::1]:8443");

    Url::Parts origin;
    origin.scheme = "https";
    origin.host = "example.com";
    EXPECT_EQ(Url::build(origin), Url::parse("https://example.com"));
}

TEST(UrlTest, RefusesPartsThatFormNoUrl) {
    auto withHost = [](auto change) {
        Url::Parts parts;
        parts.scheme = "https";
        parts.host = "example.com";
        change(parts);
        return Url::build(parts);
    };
    EXPECT_FALSE(withHost([](Url::Parts& p) { p.scheme.clear(); }));
    EXPECT_FALSE(withHost([](Url::Parts& p) { p.path = "relative"; }));
    EXPECT_FALSE(withHost([](Url::Parts& p) { p.port = 65536; }));
    EXPECT_FALSE(withHost([](Url::Parts& p) { p.port = -1; }));
    EXPECT_FALSE(withHost([](Url::Parts& p) {
        p.host.reset();
        p.user = "u";
    }));
    for (const char* path : {"//x", "/.//x", "/..//x"}) {
        EXPECT_FALSE(withHost([&](Url::Parts& p) {
            p.host.reset();
            p.path = path;
        })) << path;
    }
}

TEST(UrlTest, TellsWhetherThePathHeldDotSegments) {
    struct Case {
        const char* text;
        const char* path;
        bool dotSegments;
    } cases[] = {
        {"https://example.com/", "/", false},
        {"https://example.com/a/b", "/a/b", false},
        {"https://example.com/a.b/..c", "/a.b/..c", false},
        {"https://example.com/.", "/", true},
        {"https://example.com/a/..", "/", true},
        {"https://example.com/%2E", "/", true},
        {"https://example.com/a/./b/../c", "/a/c", true},
    };
    for (const auto& c : cases) {
        auto url = Url::parse(c.text);
        ASSERT_TRUE(url) << c.text;
        EXPECT_EQ(url->encodedPath(), c.path) << c.text;
        EXPECT_EQ(url->hadDotSegments(), c.dotSegments) << c.text;
    }
}

}  // namespace
