#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Variant.h"
#include "VariantMap.h"

namespace {

void expectValue(const Variant& v, Variant::Type type, const std::string& text)
{
    EXPECT_EQ(v.type(), type) << text;
    EXPECT_EQ(v.toString(), text);
}

TEST(Variant, DefaultIsNullAndConvertsToZero)
{
    const Variant v;
    expectValue(v, Variant::Null, "");
    EXPECT_TRUE(v.isNull());
    EXPECT_EQ(v.toInt(), 0);
    EXPECT_EQ(v.toDouble(), 0.0);
    EXPECT_FALSE(v.toBool());
    EXPECT_TRUE(v.toMap().empty());
    EXPECT_FALSE(Variant("").isNull());
}

TEST(Variant, ConstructorsTagAndFormat)
{
    expectValue(Variant(-5), Variant::Integer, "-5");
    expectValue(Variant(4294967295u), Variant::Unsigned, "4294967295");
    expectValue(Variant(static_cast<unsigned char>(200)), Variant::Unsigned, "200");
    expectValue(Variant('A'), Variant::Unsigned, "65");
    expectValue(Variant(true), Variant::Boolean, "true");
    expectValue(Variant(false), Variant::Boolean, "false");
    expectValue(Variant(std::string("a\0b", 3)), Variant::String, std::string("a\0b", 3));
    expectValue(Variant("text"), Variant::String, "text");
    EXPECT_THROW(Variant(static_cast<const char*>(nullptr)), std::logic_error);
}

TEST(Variant, AssignmentsTagAndFormat)
{
    Variant v;
    v = 4294967295u;
    expectValue(v, Variant::Unsigned, "4294967295");
    v = static_cast<unsigned char>(200);
    expectValue(v, Variant::Integer, "200");
    v = static_cast<unsigned short>(65535);
    expectValue(v, Variant::Integer, "65535");
    v = -7L;
    expectValue(v, Variant::Integer, "-7");
    v = static_cast<unsigned long>(-1);  // an unsigned long is 32-bit on the target
    expectValue(v, Variant::Unsigned, "4294967295");
    v = 3.14159265;
    expectValue(v, Variant::Double, "3.14159");
    v = 100.0;
    expectValue(v, Variant::Double, "100");
    v = 1e10;
    expectValue(v, Variant::Double, "1e+10");
    v = true;
    expectValue(v, Variant::Boolean, "true");
    v = "literal";
    expectValue(v, Variant::String, "literal");
    v = std::string("s");
    expectValue(v, Variant::String, "s");
}

TEST(Variant, TextConversions)
{
    struct Case {
        const char* text;
        int32_t asInt;
        uint32_t asUInt;
    };
    const Case cases[] = {
        {"0x1f", 31, 31},         {"017", 15, 15},           {"0X1F", 0, 0},
        {"12abc", 0, 0},          {"abc", 0, 0},             {"-1", -1, 4294967295u},
        {"019", 0, 0},            {"09", 0, 0},              {"1 2", 0, 0},
        {"4294967296", 0, 0},     {"  42", 42, 42},          {"2147483648", INT32_MIN, 2147483648u},
    };
    for (const Case& c : cases) {
        const Variant v(c.text);
        EXPECT_EQ(v.toInt(), c.asInt) << c.text;
        EXPECT_EQ(v.toUInt(), c.asUInt) << c.text;
        EXPECT_EQ(static_cast<int>(v), c.asInt) << c.text;
    }
    EXPECT_EQ(static_cast<unsigned char>(Variant("0x1ff")), 0xff);
    EXPECT_EQ(static_cast<unsigned short>(Variant("65537")), 1);
    EXPECT_DOUBLE_EQ(Variant(" 1e3x").toDouble(), 1000.0);
    // A text that is not wholly a number reads as none; a double as its whole part.
    const auto fromDouble = [](double value) {
        Variant v;
        v = value;
        return v;
    };
    EXPECT_EQ(fromDouble(3.75).toInt(), 3);
    EXPECT_EQ(fromDouble(-2.5).toInt(), -2);
    EXPECT_EQ(fromDouble(0.5).toUInt(), 0u);
}

TEST(Variant, BooleanConversionsFollowTheText)
{
    // A boolean true reads as the integer 0: the number is read from its text.
    EXPECT_EQ(Variant(true).toInt(), 0);
    EXPECT_TRUE(Variant("1").toBool());
    EXPECT_FALSE(Variant(2).toBool());
    EXPECT_TRUE(Variant(1).toBool());
    for (const char* word : {"on", "TRUE", "High", "1"})
        EXPECT_TRUE(Variant(word).toBool()) << word;
    for (const char* word : {"yes", " true", "", "0"})
        EXPECT_FALSE(Variant(word).toBool()) << word;
    EXPECT_TRUE(static_cast<bool>(Variant("on")));
}

TEST(Variant, EqualityNeedsSameTextAndType)
{
    Variant integer;
    integer = 1;
    EXPECT_FALSE(integer == Variant(1u));
    EXPECT_FALSE(Variant("5") == Variant(5));
    EXPECT_TRUE(Variant(5) == Variant(5));
    EXPECT_TRUE(Variant("x") == Variant(std::string("x")));
}

TEST(Variant, MapValues)
{
    VariantMap empty;
    expectValue(Variant(empty), Variant::Map, "null");
    EXPECT_TRUE(Variant(empty).toMap().empty());

    VariantMap map;
    map.fromJson(nlohmann::json::parse(R"({"b":-1,"a":{"c":"ü"},"n":7})"));
    const Variant packed(map);
    expectValue(packed, Variant::Map, R"({"a":{"c":"ü"},"b":-1,"n":7})");

    const VariantMap back = packed.toMap();
    EXPECT_EQ(back.keys(), map.keys());
    EXPECT_EQ(back["a/c"], map["a/c"]);
    EXPECT_EQ(back["b"], map["b"]);
    EXPECT_EQ(back["n"].type(), Variant::Unsigned);

    // Two map values are equal only when their texts are.
    VariantMap other = map;
    other["n"] = Variant(8u);
    EXPECT_FALSE(Variant(other) == packed);
    EXPECT_TRUE(Variant(back) == packed);

    // Assigning a text makes it a string: toMap no longer reads it.
    Variant reassigned = packed;
    reassigned = std::string(R"({"a":1})");
    EXPECT_EQ(reassigned.type(), Variant::String);
    EXPECT_TRUE(reassigned.toMap().empty());
}

TEST(Variant, MapFailuresComeFromTheJsonLibrary)
{
    // Text values that are not UTF-8 cannot be packed into JSON text.
    VariantMap map;
    map["bad"] = Variant(std::string("\xff\xfe"));
    try {
        Variant packed(map);
        FAIL() << "invalid UTF-8 dumped";
    } catch (const nlohmann::json::type_error& e) {
        EXPECT_EQ(e.id, 316);
    }
}

} // namespace
