/*
 * Checks the user's list of stacks as it is cleaned, changed and kept in a defaults file under a
 * temporary home. Tests plant raw JSON under the store's keys or call the store, then compare what
 * it returns with what a second reader finds in the file. The list, the selected stack, the open
 * windows, the consents and the seeded flag sit under separate keys, and several tests check that
 * a change to the list carries over to the others, or leaves them alone when it is refused.
 */
#include "workspace/SavedStacks.h"

#include <gtest/gtest.h>

#include "base/Json.h"
#include "support/TempHome.h"
#include "workspace/WorkspaceAddress.h"

namespace {

using base::Url;
using nlohmann::json;
using std::nullopt;
using std::optional;
using std::string;
using workspace::SavedStack;
using workspace::SavedStacks;
using workspace::SavedStackWindow;
namespace address = workspace::WorkspaceAddress;

using Servers = std::vector<std::map<string, string>>;

// Throws on a bad literal, so a typing mistake in a test ends that test with the text in the
// message instead of dereferencing an empty optional.
Url url(const string& text) {
    auto parsed = Url::parse(text);
    if (!parsed) throw std::invalid_argument("not a URL: " + text);
    return *parsed;
}

string repeated(const string& piece, int times) {
    string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

class SavedStacksTest : public ::testing::Test {
protected:
    const string stacksKey{SavedStacks::stacksKey};
    const string selectedKey{SavedStacks::selectedKey};
    const string windowsKey{SavedStacks::windowsKey};
    const string seededKey{SavedStacks::seededKey};
    const string consentKey{SavedStacks::consentKey};

    // Must stay above defaults, whose path is built from home.root(); members are initialised in
    // the order of declaration.
    testing_support::TempHome home;
    base::Defaults defaults{home.root() / "defaults.json"};

    // Writes past the store and its checks, so tests can plant entries that the store itself would
    // refuse.
    void storeList(const string& key, const json& list) { defaults.setData(key, list.dump()); }

    // What the store wrote, read back from the file as a later launch would.
    json storedList(const string& key) {
        // A second Defaults on the same file sees only what was really written, not what the first
        // one may hold in memory.
        base::Defaults reread(home.root() / "defaults.json");
        const auto text = reread.data(key);
        if (!text) return nullptr;
        // A missing key gives null and broken JSON gives a plain string. Neither equals an array,
        // so a comparison with an expected list fails in both cases.
        return base::parseJson(*text).value_or("unparsable");
    }

    static std::vector<string> origins(const SavedStacks& store) {
        std::vector<string> result;
        for (const auto& entry : store.entries()) result.push_back(entry.url.string());
        return result;
    }
};

// Trimming comes before counting, so 80 letters followed by blanks still pass, and it covers
// Unicode spaces such as U+2028 and U+3000. A name that is too long is refused rather than cut.
// Control and invisible format characters inside a name, as well as broken UTF-8, refuse it too,
// since such names could look alike or blank in a list.
TEST_F(SavedStacksTest, NamesAreTrimmedAndLimitedToEightyUserPerceivedCharacters) {
    const struct {
        string text;
        optional<string> name;
    } cases[] = {
        {"  My stack \n", "My stack"},
        {"\u2028Zo\u00eb\u2019s stack \u2014 \u00fcber\u3000", "Zo\u00eb\u2019s stack \u2014 \u00fcber"},
        {repeated("a", 80), repeated("a", 80)},
        {repeated("a", 80) + "  \n", repeated("a", 80)},
        {repeated("a", 81), nullopt},
        // Combining marks and emoji count once each, however many scalars they take.
        {repeated("e\u0301", 80), repeated("e\u0301", 80)},
        {repeated("e\u0301", 81), nullopt},
        {repeated("\U0001F1E9\U0001F1EA", 80), repeated("\U0001F1E9\U0001F1EA", 80)},
        {repeated("\U0001F44D\U0001F3FD", 79) + "\U0001F600", repeated("\U0001F44D\U0001F3FD", 79) + "\U0001F600"},
        {repeated("\U0001F44D\U0001F3FD", 81), nullopt},
        {"", nullopt},
        {" \n\t ", nullopt},
        {"tab\there", nullopt},
        {"zero\u200Dwidth joiner", nullopt},
        {"soft\u00adhyphen", nullopt},
        {"bidi \u2067isolate", nullopt},
        {"broken \xff byte", nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SavedStacks::name(c.text), c.name) << c.text;
}

TEST_F(SavedStacksTest, DefaultNameIsTheHostWithAPortOtherThan443) {
    // The host is lowercased and the standard port dropped. The next two addresses come without a
    // scheme and parse all the same.
    EXPECT_EQ(SavedStacks::defaultName(*address::parse("https://Example.com:443/")), "example.com");
    EXPECT_EQ(SavedStacks::defaultName(*address::parse("example.com:8443")), "example.com:8443");
    EXPECT_EQ(SavedStacks::defaultName(*address::parse("10.0.0.7:9000")), "10.0.0.7:9000");
}

TEST_F(SavedStacksTest, DefaultNameOfALongHostIsAValidNameAndSurvivesAMergeBack) {
    // 60 + 1 + 40 + 8 makes a host of 109 characters. Cut to 80, it keeps 60 + 1 + 18 and the
    // ellipsis. With a port it keeps 60 + 1 + 13, the ellipsis and the five characters of ":8443",
    // so the port stays readable. The last two cases come to 79 characters and are left whole.
    const string host = repeated("a", 60) + "." + repeated("b", 40) + ".example";
    struct Case {
        string address;
        string name;
    } cases[] = {
        {host, repeated("a", 60) + "." + repeated("b", 18) + "…"},
        {host + ":8443", repeated("a", 60) + "." + repeated("b", 13) + "…:8443"},
        // Labels stay within the 63 characters a host name allows.
        {repeated("c", 40) + "." + repeated("c", 30) + ".example", repeated("c", 40) + "." + repeated("c", 30) + ".example"},
        {repeated("c", 40) + "." + repeated("c", 25) + ".example:8443",
         repeated("c", 40) + "." + repeated("c", 25) + ".example:8443"},
    };
    for (const auto& c : cases) {
        auto origin = address::parse(c.address);
        ASSERT_TRUE(origin) << c.address;
        EXPECT_EQ(SavedStacks::defaultName(*origin), c.name) << c.address;
        // The default name must pass the same check as a typed one unchanged, because merge()
        // refuses a whole list for a single bad label.
        EXPECT_EQ(SavedStacks::name(SavedStacks::defaultName(*origin)), c.name) << c.address;

        // A page lists the stacks and merges the same list back.
        SavedStacks store(defaults);
        store.add(*origin);
        Servers listed;
        for (const auto& entry : store.entries()) listed.push_back({{"origin", entry.url.string()}, {"label", entry.name}});
        EXPECT_TRUE(store.merge(listed)) << c.address;
        EXPECT_EQ(store.entries().back().name, c.name);
    }
}

TEST_F(SavedStacksTest, PermanentRefusesTheTrialServerAndMarketingSites) {
    // The result is the normalised origin, not the URL as given, and it is empty when the address
    // cannot be saved.
    EXPECT_EQ(SavedStacks::permanent(url("https://Example.com:443/")), url("https://example.com"));
    EXPECT_EQ(SavedStacks::permanent(url("https://example.com:8443")), url("https://example.com:8443"));
    EXPECT_FALSE(SavedStacks::permanent(url("https://example.com/path")));
    EXPECT_FALSE(SavedStacks::permanent(url("http://example.com")));

    const string trialHost = *address::trialOrigin().host();
    EXPECT_FALSE(SavedStacks::permanent(address::trialOrigin()));
    // The trial host is refused on any port tried here, but the match is on the full host name, so
    // a subdomain of it is accepted.
    EXPECT_FALSE(SavedStacks::permanent(url("https://" + trialHost + ":8443")));
    EXPECT_TRUE(SavedStacks::permanent(url("https://sub." + trialHost)));
    for (const auto host : SavedStacks::marketingHosts()) {
        EXPECT_FALSE(SavedStacks::permanent(url("https://" + string(host)))) << host;
    }
}

TEST_F(SavedStacksTest, LoadingCleansTheStoredListWithoutWritingIt) {
    // The first two rows build a clash: once the old host is replaced by the new one, both name
    // the same stack. The first row wins, so the name "Moved" stays.
    const auto& moved = address::movedHosts().front();
    const json stored = {
        {{"url", "https://" + string(moved.oldHost)}, {"name", "Moved"}},
        {{"url", "https://" + string(moved.newHost)}, {"name", "Already there"}},
        {{"url", address::trialOrigin().string()}, {"name", "Trial"}},
        {{"url", "https://" + string(SavedStacks::marketingHosts().front())}, {"name", "Site"}},
        {{"url", "https://a.example"}, {"name", repeated("x", 81)}},
        {{"url", "https://A.example:443"}, {"name", "Duplicate"}},
        {{"url", "https://b.example:8443"}, {"name", ""}},
        {{"url", "https://c.example"}, {"name", "tab\tname"}},
        {{"url", "https://d.example"}, {"name", "zero\u200Dwidth"}},
        {{"url", "https://e.example/path"}, {"name", "Not a stack"}},
        {{"url", "https://f.example"}, {"name", "  Kept  "}},
    };
    storeList(stacksKey, stored);

    const SavedStacks store(defaults);
    // Eleven rows become six. The second row and A.example:443 are duplicates, the trial server,
    // the marketing site and the URL with a path cannot be saved, and the rest stay. An unusable
    // name does not cost the stack its place: it gets its default name instead, as a.example does
    // for its 81 characters.
    const std::vector<SavedStack> expected = {
        {url("https://" + string(moved.newHost)), "Moved"},
        {url("https://a.example"), "a.example"},
        {url("https://b.example:8443"), "b.example:8443"},
        {url("https://c.example"), "c.example"},
        {url("https://d.example"), "d.example"},
        {url("https://f.example"), "Kept"},
    };
    EXPECT_EQ(store.entries(), expected);
    // The file still holds the raw rows, since the cleaned list is written only with the next
    // change.
    EXPECT_EQ(storedList(stacksKey), stored);
}

// One damaged element must not cost the user the rest of the list when it is next saved.
TEST_F(SavedStacksTest, UndecodableElementsAreSkippedAndTheRestSurvivesTheNextSave) {
    storeList(stacksKey, json::array({
                             {{"url", "https://a.example"}, {"name", "A"}},
                             {{"url", "https://lost-name.example"}},
                             {{"url", "https://b.example"}, {"name", 7}},
                             {{"url", "not a url"}, {"name", "Bad"}},
                             {{"url", "a:/.//b"}, {"name", "No URL once its dot segments go"}},
                             42,
                             {{"url", "https://c.example"}, {"name", "C"}, {"extra", true}},
                         }));
    SavedStacks store(defaults);
    // A name that is missing or not a string drops the element, unlike an empty or invalid string,
    // which is replaced by the default name.
    EXPECT_EQ(origins(store), (std::vector<string>{"https://a.example", "https://c.example"}));

    // Saving rewrites the list from the entries in memory, so the damaged elements and the unknown
    // "extra" key vanish from the file here.
    store.add(url("https://d.example"));
    EXPECT_EQ(storedList(stacksKey), json::parse(R"([
        {"url": "https://a.example", "name": "A"},
        {"url": "https://c.example", "name": "C"},
        {"url": "https://d.example", "name": "d.example"}])"));
}

TEST_F(SavedStacksTest, AnUnreadableListReadsAsEmptyAndStaysUntilTheNextWrite) {
    // The second text is valid JSON but an object, not an array, so it must read as empty as well
    // even though it looks like a single entry.
    for (const string& text : {string("not json"), string(R"({"url": "https://a.example", "name": "A"})")}) {
        SCOPED_TRACE(text);
        defaults.setData(stacksKey, text);
        defaults.setData(windowsKey, text);
        SavedStacks store(defaults);
        EXPECT_TRUE(store.entries().empty());
        EXPECT_TRUE(store.windows().empty());
        // Reading must not overwrite the text, so nothing is lost until the user changes
        // something.
        EXPECT_EQ(defaults.data(stacksKey), text);

        store.add(url("https://a.example"));
        EXPECT_EQ(storedList(stacksKey), json::parse(R"([{"url": "https://a.example", "name": "a.example"}])"));
    }
}

TEST_F(SavedStacksTest, SeedsTheDefaultStackOnlyOnce) {
    {
        SavedStacks store(defaults);
        store.seedDefault();
        ASSERT_EQ(store.entries(), std::vector<SavedStack>{SavedStacks::defaultStack()});
        EXPECT_EQ(store.entries().front().name, "Concourse");
        // The flag, not the content of the list, decides whether seeding happens again.
        EXPECT_EQ(defaults.boolean(seededKey), true);
        EXPECT_EQ(storedList(stacksKey).size(), 1u);

        store.seedDefault();
        EXPECT_EQ(store.entries().size(), 1u);
        // Empties the list as a user would by removing the last stack. The later store must then
        // stay empty, or a removed default would return with each launch.
        ASSERT_TRUE(store.merge({}));
    }
    SavedStacks later(defaults);
    later.seedDefault();
    EXPECT_TRUE(later.entries().empty());
}

TEST_F(SavedStacksTest, SeedingKeepsAnAlreadySavedDefaultStack) {
    SavedStacks store(defaults);
    store.add(SavedStacks::defaultStack().url);
    store.seedDefault();
    ASSERT_EQ(store.entries().size(), 1u);
    // The entry keeps the name that add() gave it, not the one in defaultStack(). The flag is set
    // all the same, so removing the stack later is final.
    EXPECT_EQ(store.entries().front().name, SavedStacks::defaultName(SavedStacks::defaultStack().url));
    EXPECT_EQ(defaults.boolean(seededKey), true);
}

TEST_F(SavedStacksTest, AddSavesSelectsAndKeepsAnExistingName) {
    storeList(stacksKey, json::array({{{"url", "https://a.example"}, {"name", "Mine"}}}));
    SavedStacks store(defaults);

    store.add(url("https://b.example:8443/"));
    // The key holds the normalised origin, without the slash that was passed in.
    EXPECT_EQ(defaults.string(selectedKey), "https://b.example:8443");
    // A.example is the stack already saved as a.example. No second entry appears and the name
    // "Mine" is kept; only the selection moves.
    store.add(url("https://A.example"));
    EXPECT_EQ(defaults.string(selectedKey), "https://a.example");
    const std::vector<SavedStack> expected = {{url("https://a.example"), "Mine"},
                                              {url("https://b.example:8443"), "b.example:8443"}};
    EXPECT_EQ(store.entries(), expected);
    EXPECT_EQ(storedList(stacksKey), json::parse(R"([{"url": "https://a.example", "name": "Mine"},
        {"url": "https://b.example:8443", "name": "b.example:8443"}])"));

    // A refused address must leave the selection alone too, or it would point to a stack that is
    // not in the list.
    for (const Url& refused : {address::trialOrigin(), url("https://a.example/path")}) {
        store.add(refused);
        EXPECT_EQ(store.entries(), expected);
        EXPECT_EQ(defaults.string(selectedKey), "https://a.example");
    }
}

TEST_F(SavedStacksTest, SelectedFallsBackToTheFirstSavedStack) {
    SavedStacks empty(defaults);
    defaults.set(selectedKey, "https://a.example");
    // The stored selection names a stack that is not saved, and with no first stack to fall back
    // on the result is empty.
    EXPECT_FALSE(empty.selected());

    storeList(stacksKey, json::array({{{"url", "https://a.example"}, {"name", "A"}},
                                      {{"url", "https://b.example:8443"}, {"name", "B"}}}));
    const SavedStacks store(defaults);
    // The stored value is parsed as an address, so "B.example:8443" finds its stack without a
    // scheme and in another case. An unsaved stack, a URL with a path, a value that is no string
    // and a missing key all give the first stack.
    const struct {
        optional<json> stored;
        const char* selected;
    } cases[] = {
        {json("https://b.example:8443"), "https://b.example:8443"},
        {json("B.example:8443"), "https://b.example:8443"},
        {json("https://c.example"), "https://a.example"},
        {json("https://b.example:8443/path"), "https://a.example"},
        {json(true), "https://a.example"},
        {nullopt, "https://a.example"},
    };
    for (const auto& c : cases) {
        if (c.stored) {
            defaults.set(selectedKey, *c.stored);
        } else {
            defaults.remove(selectedKey);
        }
        // The one store follows each change made to the key in this loop, so the selection is read
        // from defaults at every call.
        EXPECT_EQ(store.selected(), url(c.selected)) << (c.stored ? c.stored->dump() : "none");
    }
}

TEST_F(SavedStacksTest, MergeReplacesTheListButKeepsSavedNames) {
    storeList(stacksKey, json::array({{{"url", "https://a.example"}, {"name", "A"}},
                                      {{"url", "https://b.example"}, {"name", "B"}},
                                      {{"url", "https://c.example"}, {"name", "C"}}}));
    SavedStacks store(defaults);
    // Four items give three stacks. a.example and c.example keep their saved names and their saved
    // order, whatever the labels and the order here, and b.example goes because it is left out.
    // d.example is new: it comes last with its label trimmed, and its second mention is ignored.
    ASSERT_TRUE(store.merge({
        {{"origin", "https://d.example"}, {"label", " D "}},
        {{"origin", "c.example"}, {"label", "Renamed"}},
        {{"origin", "https://a.example:443/"}, {"label", "A again"}},
        {{"origin", "https://d.example"}, {"label", "Second D"}},
    }));
    const std::vector<SavedStack> expected = {
        {url("https://a.example"), "A"}, {url("https://c.example"), "C"}, {url("https://d.example"), "D"}};
    EXPECT_EQ(store.entries(), expected);
    EXPECT_EQ(storedList(stacksKey), json::parse(R"([{"url": "https://a.example", "name": "A"},
        {"url": "https://c.example", "name": "C"}, {"url": "https://d.example", "name": "D"}])"));

    ASSERT_TRUE(store.merge({}));
    EXPECT_TRUE(store.entries().empty());
    // An emptied list is written as an empty array; the key itself is not removed.
    EXPECT_EQ(storedList(stacksKey), json::array());
}

TEST_F(SavedStacksTest, MergeRemovesLeftOutStacksWithTheirConsentAndWindows) {
    storeList(stacksKey, json::array({{{"url", "https://a.example"}, {"name", "A"}},
                                      {{"url", "https://b.example:8443"}, {"name", "B"}}}));
    // x.example is not a saved stack, so the merge does not remove it and its consent must
    // survive. Only consents of stacks that the merge drops are deleted.
    defaults.set(consentKey, {{"https://a.example", true}, {"https://b.example:8443", false}, {"https://x.example", true}});
    SavedStacks store(defaults);
    store.setWindows({{url("https://a.example"), url("https://a.example/workspace/?session=0123456789ab")},
                      {url("https://b.example:8443"), url("https://b.example:8443/workspace/")},
                      {url("https://a.example"), url("https://a.example/other")}});

    ASSERT_TRUE(store.merge({{{"origin", "https://a.example"}, {"label", "A"}}}));
    EXPECT_EQ(origins(store), std::vector<string>{"https://a.example"});
    EXPECT_EQ(defaults.object(consentKey), (json{{"https://a.example", true}, {"https://x.example", true}}));
    // Both windows of the stack that stays are kept in their order, and the one of b.example:8443
    // goes with its stack.
    const std::vector<SavedStackWindow> kept = {
        {url("https://a.example"), url("https://a.example/workspace/?session=0123456789ab")},
        {url("https://a.example"), url("https://a.example/other")}};
    EXPECT_EQ(store.windows(), kept);
    // The removal has to reach the file as well, otherwise the next launch would still find the
    // window of a removed stack.
    EXPECT_EQ(storedList(windowsKey).size(), 2u);
}

TEST_F(SavedStacksTest, MergeRefusesABadListAsAWhole) {
    // Builds the given number of well-formed servers with distinct origins, s0.example and up, so
    // that only a planted item or the count can be the reason for a refusal.
    auto valid = [](int count) {
        Servers servers;
        for (int i = 0; i < count; ++i) {
            servers.push_back({{"origin", "https://s" + std::to_string(i) + ".example"}, {"label", "S"}});
        }
        return servers;
    };
    // An item must have exactly the keys origin and label, a usable name and an origin that can be
    // saved. The path "/a/.." would come down to nothing once resolved, yet it is refused like any
    // other path.
    const std::pair<const char*, std::map<string, string>> badItems[] = {
        {"third key", {{"origin", "https://n.example"}, {"label", "N"}, {"extra", "x"}}},
        {"missing label", {{"origin", "https://n.example"}}},
        {"name instead of label", {{"origin", "https://n.example"}, {"name", "N"}}},
        {"blank label", {{"origin", "https://n.example"}, {"label", "   "}}},
        {"long label", {{"origin", "https://n.example"}, {"label", repeated("x", 81)}}},
        {"control in label", {{"origin", "https://n.example"}, {"label", "a\tb"}}},
        {"trial origin", {{"origin", address::trialOrigin().string()}, {"label", "T"}}},
        {"marketing site", {{"origin", string(SavedStacks::marketingHosts().front())}, {"label", "M"}}},
        {"http origin", {{"origin", "http://n.example"}, {"label", "N"}}},
        {"origin with a path", {{"origin", "https://n.example/x"}, {"label", "N"}}},
        {"no URL", {{"origin", "https://exa mple.com"}, {"label", "N"}}},
        {"no URL once its dot segments go", {{"origin", "x:/.//y://"}, {"label", "N"}}},
        {"origin with dot segments", {{"origin", "https://n.example/a/.."}, {"label", "N"}}},
    };

    storeList(stacksKey, json::array({{{"url", "https://a.example"}, {"name", "A"}}}));
    defaults.set(consentKey, {{"https://a.example", true}});
    SavedStacks store(defaults);
    store.setWindows({{url("https://a.example"), url("https://a.example/workspace/")}});
    const auto entries = store.entries();
    const auto stored = storedList(stacksKey);

    // A refusal must leave no trace in memory, in the file, in the consents or in the windows. All
    // four are compared with the state before the first bad list.
    auto expectUntouched = [&] {
        EXPECT_EQ(store.entries(), entries);
        EXPECT_EQ(storedList(stacksKey), stored);
        EXPECT_EQ(defaults.object(consentKey), (json{{"https://a.example", true}}));
        EXPECT_EQ(store.windows().size(), 1u);
    };
    for (const auto& [what, item] : badItems) {
        SCOPED_TRACE(what);
        // The valid items first: had they been applied, "https://a.example" would be gone.
        Servers servers = valid(3);
        servers.push_back(item);
        EXPECT_FALSE(store.merge(servers));
        expectUntouched();
    }
    // The limit is 128 servers: 129 valid ones are refused as a whole, not shortened, while
    // exactly 128 pass.
    EXPECT_FALSE(store.merge(valid(129)));
    expectUntouched();

    EXPECT_TRUE(store.merge(valid(128)));
    // The count is 128 and not 129, because a.example is missing from the merged list and was
    // therefore removed.
    EXPECT_EQ(store.entries().size(), 128u);
}

TEST_F(SavedStacksTest, WindowsKeepOnlyPagesOfSavedStacks) {
    storeList(stacksKey, json::array({{{"url", "https://a.example"}, {"name", "A"}},
                                      {{"url", "https://b.example:8443"}, {"name", "B"}}}));
    SavedStacks store(defaults);
    // The capital A checks that the page's host is compared with the stack's without regard to
    // case.
    const SavedStackWindow good{url("https://a.example"), url("https://A.example/workspace/?session=0123456789ab")};
    const SavedStackWindow other{url("https://b.example:8443"), url("https://b.example:8443/")};
    // A window is kept only if its stack is saved and its page has the same scheme, host and port.
    // The four rows between the good ones each break one part: a page of another stack, a stack
    // that is not saved, http instead of https, and another port.
    store.setWindows({
        good,
        {url("https://a.example"), url("https://b.example:8443/")},
        {url("https://c.example"), url("https://c.example/")},
        {url("https://a.example"), url("http://a.example/")},
        {url("https://a.example"), url("https://a.example:8443/")},
        other,
    });
    EXPECT_EQ(store.windows(), (std::vector<SavedStackWindow>{good, other}));
    // The page's URL is stored as it was given, capital A included; it is not rewritten to the
    // normalised form.
    EXPECT_EQ(storedList(windowsKey), json::parse(R"([
        {"origin": "https://a.example", "url": "https://A.example/workspace/?session=0123456789ab"},
        {"origin": "https://b.example:8443", "url": "https://b.example:8443/"}])"));

    // On reading, windows of a stack no longer saved drop out, and so do undecodable elements
    // without taking the good ones with them.
    storeList(windowsKey, json::array({
                              {{"origin", "https://a.example"}, {"url", "https://a.example/1"}},
                              {{"origin", "https://a.example"}},
                              {{"origin", "https://d.example"}, {"url", "https://d.example/"}},
                              {{"origin", "https://a.example"}, {"url", "no url"}},
                              {{"origin", "https://a.example"}, {"url", "a:/..//b"}},
                              {{"origin", "x:/.//y://"}, {"url", "https://a.example/3"}},
                              {{"origin", "https://b.example:8443"}, {"url", "https://b.example:8443/2"}},
                          }));
    // The same store is asked again without being rebuilt, so windows() reads the stored list at
    // each call. Of the seven elements only the first and the last are complete, parse as URLs and
    // belong to a saved stack.
    EXPECT_EQ(store.windows(),
              (std::vector<SavedStackWindow>{{url("https://a.example"), url("https://a.example/1")},
                                             {url("https://b.example:8443"), url("https://b.example:8443/2")}}));
}

}  // namespace
