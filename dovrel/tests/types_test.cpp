/*
 * Checks the value types that printer drivers share: how a Style is read from and written to JSON,
 * how barcode and QR names resolve, and how raw status bits become named flags. The tests use the
 * types directly, with no device or driver. They fix exact JSON text, exception types and
 * messages, so a renamed key or reworded error fails here. Table-driven cases add the row's name
 * or input to the failure message and carry on with the next row.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Types/Status.h"
#include "Types/Style.h"
#include "Types/Symbols.h"

using namespace ulvo::Dovrel::Types;
using nlohmann::json;

namespace {

TEST(Style, DefaultsAndJson)
{
    Style style;
    EXPECT_EQ(style.toJson().dump(),
              R"({"align":"left","bold":false,"reverse":true,"size":0,"space":0,"type":"A","underlined":false})");
    style.setReverse(false);
    style.setAlign(Style::Right);
    style.setSize(3);
    style.setDefaults();
    EXPECT_TRUE(style.getReverse());
    EXPECT_EQ(style.getAlign(), Style::Left);
    EXPECT_EQ(style.getSize(), 0u);

    // Values outside the enumerations still serialise, as "Undefined", instead of throwing.
    style.setAlign(Style::Align(7));
    style.setType(Style::FontType(-1));
    EXPECT_EQ(style.toJson()["align"], "Undefined");
    EXPECT_EQ(style.toJson()["type"], "Undefined");
}

TEST(Style, FromJsonUpdatesInPlace)
{
    Style style;
    // An empty object changes nothing, and neither does JSON that is not an object: the array and
    // the bare string are ignored without an exception.
    style.fromJson(json::object());
    style.fromJson(json::array({1, 2}));
    style.fromJson(json("center"));
    EXPECT_EQ(style.toJson(), Style().toJson());

    style.fromJson(json::parse(R"({"align":"center","type":"B","bold":true,"underlined":true,
                                   "reverse":false,"space":2.9,"size":-1})"));
    EXPECT_EQ(style.getAlign(), Style::Center);
    EXPECT_EQ(style.getType(), Style::B);
    EXPECT_TRUE(style.getBold());
    EXPECT_TRUE(style.getUnderlined());
    EXPECT_FALSE(style.getReverse());
    // Numbers are converted to unsigned: the fraction of 2.9 is dropped, and -1 wraps round to
    // 2^32 - 1 = 4294967295.
    EXPECT_EQ(style.getSpace(), 2u);
    EXPECT_EQ(style.getSize(), 4294967295u);
    // Absent keys are left alone.
    style.fromJson(json::parse(R"({"bold":false})"));
    EXPECT_FALSE(style.getBold());
    EXPECT_EQ(style.getType(), Style::B);
}

// fromJson is not all or nothing: values read before the failing key stay in the Style. The bold
// column reveals the reading order, which is not that of the text: align and type come before
// bold; size, space and reverse come after it. An unknown key is refused before bold is applied,
// so the "colour" row leaves it false.
TEST(Style, FromJsonFailureKeepsWhatWasReadBefore)
{
    struct Case {
        const char* json;
        const char* error;   // text the exception holds
        bool boldAfter;      // bold was read before the failing key
    };
    const Case cases[] = {
        {R"({"bold":true,"size":"big"})", "Value of key 'size' is not a number", true},
        {R"({"bold":true,"space":false})", "Value of key 'space' is not a number", true},
        {R"({"align":"middle","bold":true})", "Value of key 'align' is none of center, left, right", false},
        {R"({"type":"a","bold":true})", "Value of key 'type' is none of A, B", false},
        {R"({"align":3,"bold":true})", "Value of key 'align' is none of", false},
        {R"({"bold":1})", "Value of key 'bold' has the wrong type", false},
        {R"({"bold":true,"reverse":"yes"})", "Value of key 'reverse' has the wrong type", true},
        {R"({"bold":true,"size":1e30})", "Value of key 'size' is a number out of range", true},
        {R"({"bold":true,"space":-1e300})", "Value of key 'space' is a number out of range", true},
        {R"({"bold":true,"colour":"red"})", "Unknown key 'colour'", false},
    };
    for (const Case& c : cases) {
        Style style;
        try {
            style.fromJson(json::parse(c.json));
            // Without this, a row that throws nothing could pass unnoticed when its bold value
            // happens to match.
            ADD_FAILURE() << "no exception for " << c.json;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.json << ": " << e.what();
        }
        EXPECT_EQ(style.getBold(), c.boldAfter) << c.json;
        // The failing key itself keeps its old value: reverse stays true after "yes", and align
        // stays Left after "middle" or 3.
        EXPECT_TRUE(style.getReverse()) << c.json;
        EXPECT_EQ(style.getAlign(), Style::Left) << c.json;
    }
    Style style;
    // The loop accepts any std::exception and compares only its text; these two lines fix the
    // type. "Left" also shows that names are case-sensitive.
    EXPECT_THROW(style.fromJson(json::parse(R"({"size":"1"})")), std::invalid_argument);
    EXPECT_THROW(style.fromJson(json::parse(R"({"align":"Left"})")), std::invalid_argument);
}

TEST(Symbols, NamesResolvedExactly)
{
    // Empty names are valid and select the defaults, UPCA and no HRI text.
    const Barcode plain("123", "", "");
    EXPECT_EQ(plain.type(), Barcode::UPCA);
    EXPECT_EQ(plain.hri(), Barcode::None);
    EXPECT_EQ(plain.code(), "123");
    EXPECT_EQ(Barcode::typemap.size(), 11u);
    EXPECT_EQ(Barcode::hrimap.size(), 5u);
    // The levels listed further down are also nine, so a name added to the map fails here until it
    // is listed there as well.
    EXPECT_EQ(QrCode::ecmap.size(), 9u);

    const std::pair<const char*, Barcode::Type> types[] = {
        {"UPCE", Barcode::UPCE}, {"JAN13", Barcode::JAN13}, {"JAN8", Barcode::JAN8},
        {"CODE39", Barcode::CODE39}, {"ITF", Barcode::ITF}, {"CODABAR", Barcode::CODABAR},
        {"CODE93", Barcode::CODE93}, {"CODE128", Barcode::CODE128}, {"CODE32", Barcode::CODE32}};
    for (const auto& [name, type] : types)
        EXPECT_EQ(Barcode("", name, "both").type(), type) << name;
    EXPECT_EQ(Barcode("", "ITF", "over").hri(), Barcode::Over);
    EXPECT_EQ(Barcode("", "ITF", "under").hri(), Barcode::Under);

    // There is no alias or case folding: "code128" is refused although "CODE128" is known.
    for (const char* name : {"EAN13", "code128", "UPC-A"}) {
        try {
            Barcode("1", name, "none");
            ADD_FAILURE() << name;
        } catch (const std::out_of_range& e) {
            // Named, so that a refusal says which member it refuses.
            EXPECT_EQ(std::string(e.what()), std::string("Invalid barcode type '") + name + "'");
        }
    }
    // The type is valid here, so the refusal is for the HRI name: "None" is the enumerator's
    // spelling, not an accepted name.
    EXPECT_THROW(Barcode("1", "ITF", "None"), std::out_of_range);

    const std::pair<const char*, QrCode::ErrorCorrection> levels[] = {
        {"", QrCode::Medium}, {"l", QrCode::Low}, {"low", QrCode::Low}, {"m", QrCode::Medium},
        {"medium", QrCode::Medium}, {"q", QrCode::Quartile}, {"quartile", QrCode::Quartile},
        {"h", QrCode::High}, {"high", QrCode::High}};
    for (const auto& [name, level] : levels)
        EXPECT_EQ(QrCode("x", name).errorCorrection(), level) << name;
    // Only the lower-case "h" and "high" give the High level.
    EXPECT_THROW(QrCode("x", "H"), std::out_of_range);
    // An empty text is accepted; the constructor checks the level name, not the content.
    EXPECT_EQ(QrCode("", "h").code(), "");
}

TEST(Status, FlagsSeverityAndJson)
{
    const Status clear;
    EXPECT_FALSE(clear.hasError());
    const json all = clear.toJson();
    // Every named flag is written, including those that are false, so a reader of the JSON can
    // count on all 14 keys.
    EXPECT_EQ(all.size(), 14u);
    for (const auto& [name, value] : all.items())
        EXPECT_EQ(value, false) << name;

    // State and warning flags only.
    const Status warnings(Status::Bits((1u << 1) | (1u << 2) | (1u << 6) | (1u << 16) | (1u << 22) | (1u << 24)));
    EXPECT_FALSE(warnings.hasError());
    EXPECT_EQ(warnings.toJson().dump(),
              R"({"autocutter":false,"automaticRecovery":false,"drawerHigh":true,"feedBySwitch":true,)"
              R"("head":false,"markDetectionPaperJam":false,"motorMoving":true,"outOfPaper":false,)"
              R"("paperNearEnd":true,"paperOnMark":true,"platenOpen":false,"presenterFeed":false,)"
              R"("presenterHasPaper":true,"presenterPaperJam":false})");
    EXPECT_TRUE(warnings.getIsMotorRunning());

    // Every error flag alone makes an error.
    for (const auto& [bit, flag] : Status::flags()) {
        const Status one(Status::Bits(1u << bit));
        EXPECT_EQ(one.hasError(), flag.severity == Status::Error) << flag.name;
        EXPECT_EQ(one.toJson()[flag.name], true) << flag.name;
    }

    // Bit 4 has no name, yet the TL60 tests expect it in every status. Such a bit survives in the
    // raw value and in comparisons of it, but shows up neither in the JSON nor in hasError.
    Status unnamed(Status::Bits(0x10));
    EXPECT_EQ(unnamed.toJson(), all);
    EXPECT_FALSE(unnamed.hasError());
    EXPECT_EQ(unnamed.toBitset().to_ulong(), 0x10u);
    EXPECT_NE(unnamed.toBitset(), Status().toBitset());
    // fromBitset replaces the whole value: bit 4 is gone afterwards and only bit 31 remains. The
    // unsigned 1u matters for this shift, as bit 31 is the sign bit of a 32-bit int.
    unnamed.fromBitset(Status::Bits(1u << 31));
    EXPECT_EQ(unnamed.toJson(), all);
    EXPECT_FALSE(unnamed.hasError());
    EXPECT_EQ(unnamed.toBitset().to_ulong(), 0x80000000u);

    // Ties the named getters to fixed positions, 18, 5 and 11, which the loop over the table
    // cannot do because it takes its positions from the table.
    const Status paper(Status::Bits(1u << 18));
    EXPECT_TRUE(paper.hasOutOfPaper());
    EXPECT_TRUE(paper.hasError());
    EXPECT_EQ(paper.toJson()["outOfPaper"], true);
    EXPECT_TRUE(Status(Status::Bits(1u << 5)).hasPlatenOpen());
    EXPECT_TRUE(Status(Status::Bits(1u << 11)).hasAutoCutterError());
}

} // namespace
