#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Number.h"
#include "Variant.h"
#include "VariantJson.h"
#include "VariantMap.h"

using nlohmann::json;

namespace {

struct JsonCase {
    const char* document;  // the JSON value
    std::optional<int64_t> number;
    std::optional<int64_t> withText;  // with Number::Text::Accept
};

TEST(Number, JsonValuesAreIntegersOnlyWhenTheyAreWhole)
{
    const JsonCase cases[] = {
        {"0", 0, 0},
        {"-12", -12, -12},
        {"4294967396", 4294967396, 4294967396},
        {"18446744073709551615", std::nullopt, std::nullopt},
        {"5.0", 5, 5},
        {"2.5", std::nullopt, std::nullopt},
        {"1e30", std::nullopt, std::nullopt},
        {"-1e300", std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt},
        {"[1]", std::nullopt, std::nullopt},
        {"{}", std::nullopt, std::nullopt},
        {R"("42")", std::nullopt, 42},
        {R"("-7")", std::nullopt, -7},
        {R"("+7")", std::nullopt, 7},
        {R"("010")", std::nullopt, 10},
        {R"("0x10")", std::nullopt, std::nullopt},
        {R"("abc")", std::nullopt, std::nullopt},
        {R"("")", std::nullopt, std::nullopt},
        {R"("-")", std::nullopt, std::nullopt},
        {R"("+-1")", std::nullopt, std::nullopt},
        {R"(" 1")", std::nullopt, std::nullopt},
        {R"("1 ")", std::nullopt, std::nullopt},
        {R"("2.5")", std::nullopt, std::nullopt},
        {R"("99999999999999999999")", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        const json value = json::parse(c.document);
        EXPECT_EQ(Number::fromJson(value), c.number);
        EXPECT_EQ(Number::fromJson(value, Number::Text::Accept), c.withText);
    }
}

TEST(Number, RangesFollowTheTargetWidthAndBounds)
{
    EXPECT_EQ(Number::integer<uint32_t>(json(4294967295u)), 4294967295u);
    EXPECT_EQ(Number::integer<uint32_t>(json(4294967296u)), std::nullopt);
    EXPECT_EQ(Number::integer<uint32_t>(json(-1)), std::nullopt);
    EXPECT_EQ(Number::integer<int32_t>(json(-2147483648LL)), INT32_MIN);
    EXPECT_EQ(Number::integer<int32_t>(json(-2147483649LL)), std::nullopt);
    EXPECT_EQ(Number::integer<uint8_t>(json(255)), 255);
    EXPECT_EQ(Number::integer<uint8_t>(json(256)), std::nullopt);
    EXPECT_EQ(Number::integer<int>(json(0), Number::Text::Refuse, 1, 65535), std::nullopt);
    EXPECT_EQ(Number::integer<int>(json(65535), Number::Text::Refuse, 1, 65535), 65535);
    EXPECT_EQ(Number::integer<int>(json(65536), Number::Text::Refuse, 1, 65535), std::nullopt);
    EXPECT_EQ(Number::integer<uint16_t>(json("8080"), Number::Text::Accept), 8080);
}

TEST(Number, DoublesConvertOnlyWhenFiniteAndInRange)
{
    EXPECT_EQ(Number::truncated<int64_t>(1e300), std::nullopt);
    EXPECT_EQ(Number::truncated<int64_t>(-1e300), std::nullopt);
    EXPECT_EQ(Number::truncated<int64_t>(9223372036854775808.0), std::nullopt);
    EXPECT_EQ(Number::truncated<int64_t>(std::nan("")), std::nullopt);
    EXPECT_EQ(Number::truncated<int64_t>(HUGE_VAL), std::nullopt);
    EXPECT_EQ(Number::truncated<int64_t>(-2.9), -2);
    EXPECT_EQ(Number::truncated<int>(2147483647.9), 2147483647);
    EXPECT_EQ(Number::truncated<int>(2147483648.0), std::nullopt);
    EXPECT_EQ(Number::truncated<uint8_t>(-0.5), 0);
    EXPECT_EQ(Number::truncated<uint8_t>(-1.0), std::nullopt);

    EXPECT_EQ(Number::finite(json(2.5)), 2.5);
    EXPECT_EQ(Number::finite(json("1e20")), std::nullopt);
    EXPECT_EQ(Number::finite(json("1e20"), Number::Text::Accept), 1e20);
    EXPECT_EQ(Number::finite(json("nan"), Number::Text::Accept), std::nullopt);
    EXPECT_EQ(Number::finite(json("inf"), Number::Text::Accept), std::nullopt);
    EXPECT_EQ(Number::finite(json("1e999"), Number::Text::Accept), std::nullopt);
    EXPECT_EQ(Number::finite(json("12abc"), Number::Text::Accept), std::nullopt);
    EXPECT_EQ(Number::finite(json(nullptr)), std::nullopt);
    EXPECT_EQ(Number::finite(json(true)), std::nullopt);
}

TEST(Number, VariantsFromDocumentsKeepTheirKind)
{
    struct Case {
        Variant value;
        std::optional<int64_t> number;
    };
    Variant fraction;
    fraction = 2.5;
    Variant whole;
    whole = 7.0;
    const Case cases[] = {
        {Variant(251), 251},
        {Variant(4294967295u), 4294967295},
        {Variant("123"), 123},
        {Variant("010"), 10},
        {Variant("0x10"), std::nullopt},
        {Variant("abc"), std::nullopt},
        {Variant(true), std::nullopt},
        {Variant(), std::nullopt},
        {fraction, std::nullopt},
        {whole, 7},
        {VariantJson::fromScalar(json(-5)), -5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.toString());
        EXPECT_EQ(Number::fromVariant(c.value), c.number);
    }
    EXPECT_EQ(Number::integer<uint16_t>(Variant(70000u)), std::nullopt);
    EXPECT_EQ(Number::integer<int16_t>(Variant(-32768)), -32768);
}

// A document's integer beyond 32 bits keeps its low 32 bits as before (the
// value and stored documents are unchanged), but a checked conversion
// refuses it instead of taking the cut value for the one sent.
TEST(Number, DocumentIntegersBeyondThirtyTwoBitsAreNotTakenForTheirLowBits)
{
    struct Case {
        const char* document;
        Variant low;                      // what the document's value equals
        std::optional<uint32_t> checked;  // Number::integer<uint32_t>
        const char* writtenBack;          // the map's JSON afterwards
    };
    const Case cases[] = {
        {"4294967396", Variant(100u), std::nullopt, "100"},
        {"-4294967196", Variant(100), std::nullopt, "100"},
        {"18446744073709551615", Variant(4294967295u), std::nullopt, "4294967295"},
        {"4294967295", Variant(4294967295u), 4294967295u, "4294967295"},
        {"100", Variant(100u), 100, "100"},
        {"-2147483648", Variant(-2147483647 - 1), std::nullopt, "-2147483648"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        const Variant value = VariantJson::fromScalar(json::parse(c.document));
        EXPECT_EQ(value, c.low);
        EXPECT_EQ(Number::integer<uint32_t>(value), c.checked);
        VariantMap map;
        map.fromJson(json::parse(std::string(R"({"n":)") + c.document + "}"));
        EXPECT_EQ(Number::integer<uint32_t>(map["n"]), c.checked);
        EXPECT_EQ(map.toJson().dump(), std::string(R"({"n":)") + c.writtenBack + "}");
    }
    EXPECT_EQ(Number::integer<int64_t>(VariantJson::fromScalar(json(-5))), -5);
    // A value made again from the cut one is an ordinary value.
    Variant copy = VariantJson::fromScalar(json(4294967396));
    copy = 7u;
    EXPECT_EQ(Number::integer<uint32_t>(copy), 7u);
}

} // namespace

#include "JsonMember.h"

namespace {

TEST(JsonMember, MembersAreReadWithTheirKindAndRange)
{
    const json payload = json::parse(R"({"volume": 1e30, "slot": 2, "big": 4294967296, "name": "x",
                                         "on": true, "neg": -1, "frac": 2.5, "text": "12"})");
    EXPECT_EQ(JsonMember::required<int>(payload, "slot"), 2);
    EXPECT_EQ(JsonMember::required<std::string>(payload, "name"), "x");
    EXPECT_EQ(JsonMember::required<bool>(payload, "on"), true);
    EXPECT_EQ(JsonMember::optional<unsigned>(payload, "absent", 7u), 7u);
    EXPECT_EQ(JsonMember::required<unsigned>(payload, "text", Number::Text::Accept), 12u);
    const struct {
        const char* key;
        std::string message;
    } refused[] = {
        {"volume", "Value of key 'volume' is not a whole number in range"},
        {"big", "Value of key 'big' is not a whole number in range"},
        {"frac", "Value of key 'frac' is not a whole number in range"},
        {"text", "Value of key 'text' is not a whole number in range"},
        {"name", "Value of key 'name' is not a whole number in range"},
        {"absent", "Missing key 'absent'"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.key);
        try {
            JsonMember::required<int32_t>(payload, r.key);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), r.message);
        }
    }
    EXPECT_THROW(JsonMember::optional<unsigned>(payload, "neg", 1u), std::invalid_argument);
    EXPECT_THROW(JsonMember::required<bool>(payload, "slot"), std::invalid_argument);
    EXPECT_THROW(JsonMember::required<std::string>(payload, "slot"), std::invalid_argument);
    EXPECT_THROW(JsonMember::required<double>(payload, "name"), std::invalid_argument);
    EXPECT_THROW(JsonMember::required<int>(json::array(), "slot"), std::invalid_argument);
}

} // namespace
