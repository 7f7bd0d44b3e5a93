#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "VariantMap.h"
#include "values_oracle.h"

using nlohmann::json;

namespace {

VariantMap mapOf(const std::string& document)
{
    VariantMap map;
    map.fromJson(json::parse(document));
    return map;
}

std::string compactMap(const json& value)
{
    return value.dump(-1, ' ', false);
}

template <class Call>
int typeErrorId(Call call)
{
    try {
        call();
    } catch (const json::type_error& e) {
        return e.id;
    }
    return 0;
}

TEST(VariantMap, FlattensDocumentsByPath)
{
    const VariantMap map = mapOf(R"({"a":{"b":1,"c":[true,"x"]},"d":null})");
    const std::vector<std::string> keys = {"a/b", "a/c/0", "a/c/1", "a/c/_size", "d"};
    EXPECT_EQ(map.keys(), keys);
    EXPECT_EQ(map["a/b"], Variant(1u));
    EXPECT_EQ(map["a/c/0"], Variant(true));
    EXPECT_EQ(map["a/c/1"], Variant("x"));
    EXPECT_EQ(map["a/c/_size"], Variant(2u));
    EXPECT_TRUE(map["d"].isNull());
    EXPECT_EQ(compactMap(map.toJson()), R"({"a":{"b":1,"c":[true,"x"]},"d":null})");
}

TEST(VariantMap, NumbersAreThirtyTwoBit)
{
    const VariantMap map = mapOf(R"({"f":3.14159265,"n":-7,"p":7,"w":4294967296,"v":-4294967297})");
    EXPECT_EQ(map["f"].toString(), "3.14159");
    EXPECT_EQ(map["f"].type(), Variant::Double);
    EXPECT_EQ(map["n"], Variant(-7));
    EXPECT_EQ(map["p"], Variant(7u));
    EXPECT_EQ(map["w"], Variant(0u));
    EXPECT_EQ(map["v"], Variant(-1));
    EXPECT_EQ(compactMap(map.toJson()), R"({"f":3.14159,"n":-7,"p":7,"v":-1,"w":0})");
}

TEST(VariantMap, EmptyContainersAndScalars)
{
    const VariantMap emptyList = mapOf("[]");
    EXPECT_EQ(emptyList.keys(), std::vector<std::string>{"_size"});
    EXPECT_EQ(emptyList["_size"].toString(), "0");
    EXPECT_TRUE(emptyList.toJson().is_null());

    // Below the top an empty container stays in place.
    EXPECT_EQ(compactMap(mapOf(R"({"l":[]})").toJson()), R"({"l":[]})");
    EXPECT_EQ(compactMap(mapOf(R"({"o":{}})").toJson()), R"({"o":{}})");
    EXPECT_EQ(compactMap(mapOf(R"([{},2])").toJson()), R"([{},2])");
    EXPECT_EQ(mapOf(R"({"o":{}})").get("o"), Variant::emptyContainer(false));
    EXPECT_TRUE(mapOf("{}").empty());
    EXPECT_TRUE(mapOf("null").empty());
    // Entries stored below a marker later decide the shape.
    VariantMap grown = mapOf(R"({"o":{},"l":[]})");
    grown.set("o/x", Variant(1));
    grown.set("l/0", Variant("a"));
    EXPECT_EQ(compactMap(grown.toJson()), R"({"l":["a"],"o":{"x":1}})");

    const VariantMap scalar = mapOf("5");
    EXPECT_EQ(scalar.keys(), std::vector<std::string>{""});
    EXPECT_EQ(scalar[""].toString(), "5");
    EXPECT_TRUE(scalar.toJson().is_null());
}

TEST(VariantMap, LongListsComeBackInIndexOrder)
{
    const VariantMap map = mapOf("[0,1,2,3,4,5,6,7,8,9,10]");
    const std::vector<std::string> keys = {"0", "1", "10", "2", "3", "4", "5", "6", "7", "8", "9", "_size"};
    EXPECT_EQ(map.keys(), keys);
    EXPECT_EQ(compactMap(map.toJson()), "[0,1,2,3,4,5,6,7,8,9,10]");
}

TEST(VariantMap, NumericMemberNamesStayNames)
{
    // A name is read as a list index only when the level holds exactly the
    // indices 0..n-1: an outside document cannot make a huge list.
    EXPECT_EQ(compactMap(mapOf(R"({"4000000000":1})").toJson()), R"({"4000000000":1})");
    EXPECT_EQ(compactMap(mapOf(R"({"7":2})").toJson()), R"({"7":2})");
    EXPECT_EQ(compactMap(mapOf(R"({"a":1,"7":2})").toJson()), R"({"7":2,"a":1})");
    EXPECT_EQ(compactMap(mapOf(R"({"010":"x","1":"y"})").toJson()), R"({"010":"x","1":"y"})");

    VariantMap handMade;
    handMade["l/1"] = Variant("b");
    handMade["l/0"] = Variant("a");
    handMade["o/ 1"] = Variant("c");
    EXPECT_EQ(compactMap(handMade.toJson()), R"({"l":["a","b"],"o":{" 1":"c"}})");
}

TEST(VariantMap, KeyPiecesFollowSlashes)
{
    EXPECT_EQ(compactMap(mapOf(R"({"x/y":1})").toJson()), R"({"x":{"y":1}})");
    EXPECT_EQ(compactMap(mapOf(R"({"_size":1,"k":2})").toJson()), R"({"k":2})");
}

TEST(VariantMap, TextsStartingWithABrace)
{
    const VariantMap map = mapOf(R"({"a":"{\"k\":1}","b":"{oops","c":"[1]"})");
    EXPECT_EQ(map["b"].type(), Variant::String);
    // A text that is not JSON stays a text instead of failing the document.
    EXPECT_EQ(compactMap(map.toJson()), R"({"a":{"k":1},"b":"{oops","c":"[1]"})");
}

TEST(VariantMap, DisagreeingKeysThrowTypeError305)
{
    VariantMap map;
    map["a"] = Variant(1);
    map["a/b"] = Variant(2);
    EXPECT_EQ(map.get("a"), Variant(1));
    EXPECT_EQ(typeErrorId([&] { (void)map.toJson(); }), 305);
    EXPECT_EQ(map.size(), 2u);
}

TEST(VariantMap, GetCollectsWhatLiesBelow)
{
    VariantMap map;
    map["a/b"] = Variant(1);
    map["a/c/d"] = Variant("x");
    map["ab/c"] = Variant("no");
    EXPECT_EQ(map.get("a"), Variant(mapOf(R"({"b":1,"c":{"d":"x"}})")));
    EXPECT_EQ(map.get("a").toString(), R"({"b":1,"c":{"d":"x"}})");
    EXPECT_EQ(map.get("a/c").toString(), R"({"d":"x"})");
    EXPECT_EQ(map.get("a/b"), Variant(1));
    EXPECT_TRUE(map.get("nothing").isNull());
    EXPECT_TRUE(map.get("a/b/c").isNull());
    // Wildcards in the key.
    EXPECT_EQ(map.get("a?").toString(), R"({"c":"no"})");
}

TEST(VariantMap, SetMergesMapValues)
{
    VariantMap map;
    map.set("p", Variant(mapOf(R"({"x":1,"y":[2]})")));
    const std::vector<std::string> keys = {"p/x", "p/y/0", "p/y/_size"};
    EXPECT_EQ(map.keys(), keys);

    map.set("q", Variant(VariantMap()));
    EXPECT_FALSE(map.exists("q"));
    EXPECT_EQ(map.size(), 3u);

    map.set("p", Variant(5));
    EXPECT_TRUE(map.exists("p"));
    EXPECT_TRUE(map.exists("p/x"));
    EXPECT_EQ(map.get("p"), Variant(5));
}

TEST(VariantMap, IndexOperators)
{
    VariantMap map;
    const VariantMap& constMap = map;
    try {
        (void)constMap["k"];
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Key not found: k");
    }
    EXPECT_TRUE(map["k"].isNull());
    EXPECT_EQ(map.size(), 1u);
    EXPECT_TRUE(map.exists("k"));
}

TEST(VariantMap, FromJsonReplacesTheContent)
{
    VariantMap map = mapOf(R"({"old":1})");
    map.fromJson(json::parse(R"({"new":2})"));
    EXPECT_EQ(map.keys(), std::vector<std::string>{"new"});
}

TEST(VariantMap, RoundTripsMatchAnIndependentEncoder)
{
    const std::vector<std::string> documents = {
        R"({"a":{"b":1,"c":[true,"x"]},"d":null})",
        R"([0,1,2,3,4,5,6,7,8,9,10,11])",
        R"({"list":[{"h":"x","p":1},{"h":"y","p":-2}],"m":[[1,2],[3]],"s":[null,null,3]})",
        R"({"t":"Grüße \"q\" \\ \t\n\u0001 € 日本","f":[0.5,-2.25,1e-07,100.0,3.14159,1e+20]})",
        R"({"big":4294967295,"neg":-2147483648,"zero":0,"b":false})",
        R"({"4000000000":1,"a":1,"7":2,"010":"x"})",
        R"({"0":"a","x":"b","brace":"{oops","br":"[1]"})",
        R"({"deep":{"a":{"b":{"c":{"d":[{"e":[1,{"f":"g"}]}]}}}}})",
        // empty containers at every depth, as list elements and as members
        R"({"l":[{},{"a":1}]})",
        R"([{},2])",
        R"([[],{},[[]],[{}],{"e":{}},{"e":[]}])",
        R"({"a":{"b":{"c":{}},"d":[]},"e":[1,[],{"f":[{}]}],"g":{}})",
        R"({"m":[[],[[],[1]],{"x":[{}, []]}]})",
    };
    const std::vector<std::string> expected = values_test::canonicalJson(documents);
    ASSERT_EQ(expected.size(), documents.size()) << "oracle failed";
    for (size_t i = 0; i < documents.size(); ++i) {
        const VariantMap map = mapOf(documents[i]);
        EXPECT_EQ(compactMap(map.toJson()), expected[i]) << documents[i];
        EXPECT_EQ(Variant(map).toString(), expected[i]) << documents[i];
        EXPECT_EQ(Variant(map).toMap().keys(), map.keys()) << documents[i];
    }
}

} // namespace
