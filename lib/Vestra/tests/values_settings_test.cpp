#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Settings.h"
#include "VariantMap.h"
#include "LogCapture.h"
#include "values_oracle.h"

using nlohmann::json;

namespace {

std::string compactSettings(const json& value)
{
    return value.dump(-1, ' ', false);
}

SettingStore storeOf(const std::string& document)
{
    SettingStore store;
    store.fromJson(json::parse(document));
    return store;
}

TEST(SettingStore, FromJsonMerges)
{
    SettingStore store;
    store.set("mqtt/url", Variant("10.0.0.1:1883"));
    store.set("mqtt/base", Variant("ulvo/x"));
    store.fromJson(json::parse(R"({"mqtt":{"url":"127.0.0.1:1883"}})"));
    EXPECT_EQ(store.get("mqtt/url").toString(), "127.0.0.1:1883");
    EXPECT_EQ(store.get("mqtt/base").toString(), "ulvo/x");
}

TEST(SettingStore, ListsKeepNoCount)
{
    const SettingStore store = storeOf(R"({"l":["a","b"],"e":[],"o":{}})");
    EXPECT_EQ(store.get("l/0"), Variant("a"));
    EXPECT_EQ(store.get("l/1"), Variant("b"));
    EXPECT_TRUE(store.get("l/_size").isNull());
    EXPECT_EQ(store.get("e"), Variant::emptyContainer(true));
    EXPECT_EQ(compactSettings(store.toJson()), R"({"e":[],"l":["a","b"],"o":{}})");

    EXPECT_EQ(compactSettings(storeOf("[1,2]").toJson()), R"({"0":1,"1":2})");
    EXPECT_TRUE(SettingStore().toJson().is_null());
}

TEST(SettingStore, ListsAreRebuiltByIndex)
{
    // Elements that are objects keep their members, and long lists keep
    // their order: settings are written back at every start.
    const SettingStore store =
        storeOf(R"({"s":[{"h":"x","p":1},{"h":"y","p":2}],"n":[0,1,2,3,4,5,6,7,8,9,10,11]})");
    EXPECT_EQ(store.get("s/0/h"), Variant("x"));
    EXPECT_EQ(store.get("s/1/p"), Variant(2u));
    EXPECT_EQ(compactSettings(store.toJson()),
              R"({"n":[0,1,2,3,4,5,6,7,8,9,10,11],"s":[{"h":"x","p":1},{"h":"y","p":2}]})");
}

TEST(SettingStore, NumericNamesOutsideAListStayMembers)
{
    // Only the indices 0..n-1 make a list; other numeric names are member
    // names and survive being written back and read again.
    const std::string document =
        R"({"big":{"4000000000":"x"},"gpio":{"17":"in","22":"out"},"l":["a","b","c"],"padded":{"01":"y"}})";
    const std::string written = compactSettings(storeOf(document).toJson());
    EXPECT_EQ(written, document);
    EXPECT_EQ(compactSettings(storeOf(written).toJson()), document);

    SettingStore store;
    store.set("l/2", Variant("c"));
    store.set("l/0", Variant("a"));
    EXPECT_EQ(compactSettings(store.toJson()), R"({"l":{"0":"a","2":"c"}})");
    store.set("l/1", Variant("b"));
    EXPECT_EQ(compactSettings(store.toJson()), R"({"l":["a","b","c"]})");
}

TEST(SettingStore, CountsBroughtByMapValuesStayNamedMembers)
{
    VariantMap list;
    list.fromJson(json::parse("[1,2]"));
    SettingStore store;
    store.set("l", Variant(list));
    EXPECT_EQ(store.get("l/_size"), Variant(2u));
    EXPECT_EQ(compactSettings(store.toJson()), R"({"l":{"0":1,"1":2,"_size":2}})");
    EXPECT_EQ(compactSettings(storeOf(compactSettings(store.toJson())).toJson()), compactSettings(store.toJson()));
}

TEST(SettingStore, DisagreeingSettingsThrowTypeError305)
{
    SettingStore store;
    store.set("a", Variant(1));
    store.set("a/b", Variant(2));
    try {
        (void)store.toJson();
        FAIL() << "no exception";
    } catch (const json::type_error& e) {
        EXPECT_EQ(e.id, 305);
    }
    // A text that merely starts with a brace stays a text.
    SettingStore clean;
    clean.set("t", Variant("{oops"));
    EXPECT_EQ(compactSettings(clean.toJson()), R"({"t":"{oops"})");
}

TEST(SettingStore, GetCollectsBelowTheKey)
{
    SettingStore store;
    store.set("mqtt/url", Variant("127.0.0.1:1883"));
    store.set("mqtt/log/payload", Variant(false));
    store.set("other/x", Variant(1));
    EXPECT_EQ(store.get("mqtt").toString(), R"({"log":{"payload":false},"url":"127.0.0.1:1883"})");
    EXPECT_EQ(store.get("mqtt").type(), Variant::Map);
    EXPECT_EQ(store.get("mqtt/log").toString(), R"({"log":{"payload":false}})");
    EXPECT_EQ(store.get("mqtt/url"), Variant("127.0.0.1:1883"));
    EXPECT_TRUE(store.get("missing").isNull());

    SettingStore copy;
    copy.set("mqtt", store.get("mqtt"));
    EXPECT_EQ(copy.get("mqtt/log/payload"), Variant(false));
}

TEST(SettingStore, PrintsATable)
{
    {
        testsupport::LogCapture capture;
        SettingStore().print();
        const std::vector<std::string> expected = {
            "[Settings] +------------+------------+",
            "[Settings] | SETTING    | VALUE      |",
            "[Settings] +------------+------------+",
            "[Settings] +------------+------------+",
        };
        EXPECT_EQ(capture.messages(), expected);
    }
    {
        SettingStore store;
        store.set("keepAliveSec", Variant(20));
        testsupport::LogCapture capture;
        store.print();
        const auto lines = capture.messages();
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[0], "[Settings] +--------------+------------+");
        EXPECT_EQ(lines[1], "[Settings] | SETTING      | VALUE      |");
        EXPECT_EQ(lines[3], "[Settings] | keepAliveSec : 20         |");
    }
}

TEST(SettingStore, PrintMasksSecrets)
{
    SettingStore store;
    store.set("mqtt/password", Variant("hunter2-very-long-secret"));
    store.set("wifi/PSK", Variant("abcdefgh"));
    store.set("sam/pin", Variant("1234"));
    store.set("secret", Variant("s"));
    store.set("ftp/pass", Variant("p"));
    store.set("empty/password", Variant(""));
    store.set("passwordHint", Variant("visible"));
    testsupport::LogCapture capture;
    store.print();
    std::string all;
    for (const std::string& line : capture.messages())
        all += line + "\n";
    for (const char* secret : {"hunter2", "abcdefgh", "1234", ": s ", ": p "})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    EXPECT_NE(all.find("| mqtt/password  : ********   |"), std::string::npos) << all;
    EXPECT_NE(all.find("visible"), std::string::npos);
    EXPECT_NE(all.find("| empty/password :            |"), std::string::npos) << all;
}

TEST(SettingStore, LogPrefixesItsTag)
{
    testsupport::LogCapture capture;
    const SettingStore store;
    store.log(Log::Warning, "value %d of %s", 7, "x");
    store.log(Log::Info, std::string("100% literal"));
    const std::vector<std::string> expected = {"[Settings] value 7 of x", "[Settings] 100% literal"};
    EXPECT_EQ(capture.messages(), expected);
}

// One thread merges whole documents while others read the store in every
// way: each read sees one whole document, before or after a merge, never a
// value being written (ThreadSanitizer shows any unguarded access).
TEST(SettingStore, ReadersBesideAWriterSeeWholeDocuments)
{
    const auto document = [](int n) {
        const std::string text(64 + n, char('a' + n));
        return json{{"name", text}, {"mqtt", {{"url", text}, {"keepAliveSec", n}}}, {"list", {n, n, n}}};
    };
    SettingStore store;
    store.fromJson(document(0));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            while (!done) {
                const json read = r == 0 ? store.toJson() : json::parse(store.get("mqtt").toString());
                const int n = read.contains("mqtt") ? read["mqtt"]["keepAliveSec"].get<int>() : read["keepAliveSec"].get<int>();
                const json expected = r == 0 ? document(n) : document(n)["mqtt"];
                if (read != expected)
                    ++torn;
                SettingStore copy(store);
                if (copy.get("name").toString().size() != 64 + size_t(copy.get("mqtt/keepAliveSec").toInt()))
                    ++torn;
            }
        });
    }
    for (int i = 0; i < 2000; ++i)
        store.fromJson(document(1 + i % 20));
    done = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(torn, 0);
}

TEST(SettingStore, RoundTripsMatchAnIndependentEncoder)
{
    const std::vector<std::string> documents = {
        R"({"mqtt":{"url":"127.0.0.1:1883","keepAliveSec":20,"log":{"payload":false}}})",
        R"({"servers":[{"host":"a","port":1},{"host":"b","port":2,"tags":["x","y"]}]})",
        R"({"l":[10,9,8,7,6,5,4,3,2,1,0,-1],"f":[0.25,1e+20],"t":"Grüße € \"\\\u0002"})",
        R"({"4000000000":1,"7":"x","010":"y","n":{"0":"a","b":"c"}})",
        R"({"m":[[1,2],[3,[4,5]]],"nul":[null,true]})",
        // empty containers at every depth, as list elements and as members
        R"({"s":[{},{"h":"x"}]})",
        R"({"a":[[],{},[[]],[{}],{"e":{}},{"e":[]}]})",
        R"({"a":{"b":{"c":{}},"d":[]},"e":[1,[],{"f":[{}]}],"g":{}})",
    };
    const std::vector<std::string> expected = values_test::canonicalJson(documents);
    ASSERT_EQ(expected.size(), documents.size()) << "oracle failed";
    for (size_t i = 0; i < documents.size(); ++i)
        EXPECT_EQ(compactSettings(storeOf(documents[i]).toJson()), expected[i]) << documents[i];
}

} // namespace
