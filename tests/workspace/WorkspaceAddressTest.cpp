#include "workspace/WorkspaceAddress.h"

#include <gtest/gtest.h>

namespace {

using base::Url;
using std::nullopt;
using std::optional;
using std::string;
using workspace::SecurityOrigin;
namespace address = workspace::WorkspaceAddress;

Url url(const string& text) {
    auto parsed = Url::parse(text);
    if (!parsed) throw std::invalid_argument("not a URL: " + text);
    return *parsed;
}

TEST(WorkspaceAddressTest, ParseGivesTheOriginOfAnAcceptableAddress) {
    const struct {
        const char* text;
        const char* origin;
    } cases[] = {
        {"  Example.COM \n", "https://example.com"},
        {"\u2028\thttps://EXAMPLE.com/\u00a0", "https://example.com"},
        {"example.com", "https://example.com"},
        {"https://example.com:443", "https://example.com"},
        {"example.com:0443/", "https://example.com"},
        {"example.com:8443", "https://example.com:8443"},
        {"https://example.com:1", "https://example.com:1"},
        {"https://example.com:65535/", "https://example.com:65535"},
        {"https://stack-1.eu.example.com", "https://stack-1.eu.example.com"},
        {"https://ex%41mple.com", "https://example.com"},
        {"192.168.1.20:8443", "https://192.168.1.20:8443"},
    };
    for (const auto& c : cases) {
        const auto origin = address::parse(c.text);
        ASSERT_TRUE(origin) << c.text;
        EXPECT_EQ(origin->string(), c.origin) << c.text;
    }
}

TEST(WorkspaceAddressTest, ParseRefusesWhatIsNoStackAddress) {
    for (const char* text : {
             "", " \n ",
             "https://example.com/path", "https://example.com//", "https://example.com/?q=1", "https://example.com?",
             "https://example.com/#top", "https://user@example.com", "https://user:secret@example.com",
             "https://@example.com",
             "http://example.com", "HTTPS://example.com", "ftp://example.com", "mailto:someone@example.com",
             "localhost", "https://localhost:8443", "https://-example.com", "https://example-.com",
             "https://.example.com", "https://a..example.com", "https://example.com.", "https://exa_mple.com",
             "example .com", "https://b%C3%BCcher.example", "https://[::1]",
             "https://example.com:0", "https://example.com:65536",
             // Dot segments are a path other than "/" as written; without a host they form no URL.
             "https://example.com/.", "https://example.com/a/..", "https://example.com/%2E", "a:/.//b",
             "a:/..//b", "x:/.//y://",
         }) {
        EXPECT_FALSE(address::parse(text)) << text;
    }
}

// No resolvable name is longer than 253 characters or has a label longer than 63.
TEST(WorkspaceAddressTest, ParseKeepsHostsWithinTheLengthsOfNames) {
    const std::string label63(63, 'a');
    const auto host = [&](size_t lastLabel) { return label63 + "." + label63 + "." + label63 + "." + std::string(lastLabel, 'b'); };
    const struct {
        std::string host;
        bool accepted;
    } cases[] = {
        {host(61), true},   // 253 characters
        {host(62), false},  // 254
        {label63 + ".example.com", true},
        {label63 + "a.example.com", false},
        {"stack." + label63 + "a", false},  // the last label counts too
        {std::string(2455, 'x') + ".example.com", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(address::parse(c.host).has_value(), c.accepted) << c.host.size() << " " << c.host;
        EXPECT_EQ(address::parse("https://" + c.host + ":8443/").has_value(), c.accepted) << c.host;
    }
}

TEST(WorkspaceAddressTest, MovedHostsMapOnlyTheExactOldHost) {
    ASSERT_FALSE(address::movedHosts().empty());
    for (const auto& row : address::movedHosts()) {
        const string oldHost(row.oldHost);
        const string newHost(row.newHost);
        string upper = oldHost;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

        EXPECT_EQ(address::parse(oldHost)->string(), "https://" + newHost);
        EXPECT_EQ(address::parse("https://" + upper + ":8443/")->string(), "https://" + newHost + ":8443");
        EXPECT_EQ(address::parse("sub." + oldHost)->string(), "https://sub." + oldHost);
        EXPECT_EQ(address::parse("old" + oldHost)->string(), "https://old" + oldHost);
    }
}

TEST(WorkspaceAddressTest, SameOriginWithPageUrls) {
    const struct {
        const char* candidate;
        const char* origin;
        bool same;
    } cases[] = {
        {"https://Example.COM/any/path?q=1#fragment", "https://example.com", true},
        {"https://example.com:443/", "https://example.com", true},
        {"https://example.com:8443/workspace/", "https://example.com:8443", true},
        {"https://example.com:8443/", "https://example.com", false},
        {"https://example.com/", "https://example.com:8443", false},
        {"https://example.com:443/", "https://example.com:8443", false},
        {"http://example.com/", "https://example.com", false},
        {"HTTPS://example.com/", "https://example.com", false},
        {"https://user@example.com/", "https://example.com", false},
        {"https://:secret@example.com/", "https://example.com", false},
        {"https://sub.example.com/", "https://example.com", false},
        {"https://example.com.evil.example/", "https://example.com", false},
        {"about:blank", "https://example.com", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(address::sameOrigin(url(c.candidate), url(c.origin)), c.same) << c.candidate << " " << c.origin;
    }
}

TEST(WorkspaceAddressTest, SameOriginWithSecurityOrigins) {
    const struct {
        SecurityOrigin candidate;
        const char* origin;
        bool same;
    } cases[] = {
        {{"https", "example.com", 0}, "https://example.com", true},
        {{"https", "EXAMPLE.Com", 0}, "https://example.com", true},
        {{"https", "example.com", 443}, "https://example.com", true},
        {{"https", "example.com", 8443}, "https://example.com:8443", true},
        {{"https", "example.com", 8443}, "https://example.com", false},
        {{"https", "example.com", 0}, "https://example.com:8443", false},
        {{"http", "example.com", 0}, "https://example.com", false},
        {{"https", "other.example", 0}, "https://example.com", false},
        {{"https", "", 0}, "https://example.com", false},
        {{"https", "example.com", 0}, "about:blank", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(address::sameOrigin(c.candidate, url(c.origin)), c.same)
            << c.candidate.protocol << "://" << c.candidate.host << ":" << c.candidate.port << " " << c.origin;
    }
}

TEST(WorkspaceAddressTest, SessionPageOfALink) {
    const std::vector<Url> stacks = {url("https://a.example"), url("https://b.example:8443")};
    const optional<string> none;
    const struct {
        const char* link;
        optional<string> selected;
        optional<string> page;  // absent: the link leads nowhere
    } cases[] = {
        {"quillon://session/0123456789ab", "https://a.example", "https://a.example/workspace/?session=0123456789ab"},
        {"QUILLON://SESSION/abcdef012345", "https://b.example:8443",
         "https://b.example:8443/workspace/?session=abcdef012345"},
        {"quillon://session/0123456789AB", "https://a.example", none},
        {"quillon://session/0123456789a", "https://a.example", none},
        {"quillon://session/0123456789abc", "https://a.example", none},
        {"quillon://session/0123456789ab/", "https://a.example", none},
        {"quillon://session/", "https://a.example", none},
        {"quillon://other/0123456789ab", "https://a.example", none},
        {"https://session/0123456789ab", "https://a.example", none},
        // The "origin" item wins over the selection, in any form that parse accepts.
        {"quillon://session/0123456789ab?origin=https%3A%2F%2Fb.example%3A8443", "https://a.example",
         "https://b.example:8443/workspace/?session=0123456789ab"},
        {"quillon://session/0123456789ab?x=1&origin=B.example:8443&origin=a.example", none,
         "https://b.example:8443/workspace/?session=0123456789ab"},
        // A refused or unsaved origin does not fall back to the selection.
        {"quillon://session/0123456789ab?origin=http%3A%2F%2Fa.example", "https://a.example", none},
        {"quillon://session/0123456789ab?origin=", "https://a.example", none},
        {"quillon://session/0123456789ab?origin=c.example", "https://a.example", none},
        {"quillon://session/0123456789ab?origin=x:/.//y://", "https://a.example", none},
        {"quillon://session/0123456789ab?origin=https://a.example/a/..", "https://a.example", none},
        // An "origin" without a value, or none at all, means the selected stack.
        {"quillon://session/0123456789ab?origin", "https://b.example:8443",
         "https://b.example:8443/workspace/?session=0123456789ab"},
        {"quillon://session/0123456789ab?origin&origin=a.example", "https://b.example:8443",
         "https://b.example:8443/workspace/?session=0123456789ab"},
        {"quillon://session/0123456789ab?other=a.example", "https://b.example:8443",
         "https://b.example:8443/workspace/?session=0123456789ab"},
        {"quillon://session/0123456789ab", none, none},
        {"quillon://session/0123456789ab", "https://c.example", none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        optional<Url> selected;
        if (c.selected) selected = url(*c.selected);
        const auto session = address::sessionPage(url(c.link), stacks, selected);
        ASSERT_EQ(session.has_value(), c.page.has_value());
        if (!session) continue;
        EXPECT_EQ(session->page.string(), *c.page);
        EXPECT_TRUE(address::sameOrigin(session->page, session->origin));
        EXPECT_NE(std::find(stacks.begin(), stacks.end(), session->origin), stacks.end());
        EXPECT_EQ(session->page.path(), "/workspace/");
    }
}

TEST(WorkspaceAddressTest, TrialOriginHasTheOriginForm) {
    const Url& trial = address::trialOrigin();
    EXPECT_EQ(address::parse(trial.string()), trial);
    EXPECT_FALSE(trial.port());
}

}  // namespace
