#include <gtest/gtest.h>

#include <optional>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "String.h"

namespace {

TEST(StringFormat, FirstAndSecondPassGiveCompleteText)
{
    EXPECT_EQ(String::format("%d-%s", 42, "x"), "42-x");
    EXPECT_EQ(String::format("%s", ""), "");
    // These lengths lie around 512, where a text and its closing NUL stop fitting a buffer of that
    // size: 511 fits, 512 does not. The final 'z' shows up a lost last character.
    for (size_t length : {size_t(511), size_t(512), size_t(513), size_t(5000)}) {
        std::string expected(length - 1, 'a');
        expected += 'z';
        EXPECT_EQ(String::format("%s", expected.c_str()), expected) << length;
    }
    std::string big(2000, 'q');
    // The 7 comes after the long string, so it is right only if the arguments are read from the
    // start again when the text is formatted a second time.
    EXPECT_EQ(String::format("<%s|%d>", big.c_str(), 7), "<" + big + "|7>");
}

TEST(StringTokenize, RunsOfNonDelimiters)
{
    struct Case {
        const char* text;
        const char* delimiters;
        std::vector<std::string> tokens;
    };
    // Neighbouring, leading and trailing delimiters yield no empty tokens. With no delimiters the
    // whole text is one token, but an empty text still gives none.
    const Case cases[] = {
        {"a,,b,", ",", {"a", "b"}},
        {",,,", ",", {}},
        {"", ",", {}},
        {"a b;c", " ;", {"a", "b", "c"}},
        {" lead and trail ", " ", {"lead", "and", "trail"}},
        {"a,b", "", {"a,b"}},
        {"", "", {}},
        {"ulvo/rfid/card", "/", {"ulvo", "rfid", "card"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(String::tokenizeV(c.text, c.delimiters), c.tokens) << '"' << c.text << '"';
        // Both functions must split alike; the copy into a vector allows one comparison for both
        // result types.
        auto list = String::tokenize(c.text, c.delimiters);
        EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), c.tokens) << '"' << c.text << '"';
    }
}

TEST(StringBool, WordsAndNumbers)
{
    for (const char* yes : {"ON", "True", "HIGH", "1", "on", "true"})
        EXPECT_TRUE(String::toBool(yes)) << yes;
    // Whatever is not a known word counts as false, not as an error. White space is not trimmed,
    // so " true" is false, and no number but 1 is true.
    for (const char* no : {"yes", "2", " true", "", "off", "false", "0", "truex"})
        EXPECT_FALSE(String::toBool(no)) << no;
    EXPECT_EQ(String::fromBool(true), "true");
    EXPECT_EQ(String::fromBool(false), "false");
}

TEST(StringNumeric, DigitsAndWhiteSpaceOnly)
{
    // An empty text passes, and so does white space between digits. A true result therefore
    // doesn't mean readInteger finds a number: it gives no value for "" or "1 2", while it does
    // accept the signs refused here.
    for (const char* yes : {"", " 12 ", "0123456789", "1\t2\n"})
        EXPECT_TRUE(String::isNumeric(yes)) << yes;
    for (const char* no : {"-1", "1.5", "+1", "1e3", "x"})
        EXPECT_FALSE(String::isNumeric(no)) << no;
}

TEST(StringHex, RoundTripAndErrors)
{
    EXPECT_EQ(String::fromHex("0a1B"), (std::vector<uint8_t>{0x0A, 0x1B}));
    EXPECT_EQ(String::fromHex(""), std::vector<uint8_t>{});
    // toHex writes capitals, whereas fromHex takes both cases.
    EXPECT_EQ(String::toHex({0x00, 0xAB}), "00AB");
    EXPECT_EQ(String::toHex({}), "");
    std::vector<uint8_t> all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<uint8_t>(i));
    EXPECT_EQ(String::fromHex(String::toHex(all)), all);

    struct Bad {
        // A std::string, not a C string, so that the row with a NUL as its second character keeps
        // both characters.
        std::string text;
        const char* message;
    };
    // The length is checked before the digits: "12:34" has five characters and is reported as odd
    // despite its colon, while "0x12" has four and fails on the x.
    const Bad bad[] = {
        {"abc", "Odd length!"},
        {"zz", "Not a hex digit!"},
        {"0 ", "Not a hex digit!"},
        {"0x12", "Not a hex digit!"},
        {"1g", "Not a hex digit!"},
        {std::string("0\0", 2), "Not a hex digit!"},
        {"12:34", "Odd length!"},
    };
    for (const Bad& b : bad) {
        try {
            String::fromHex(b.text);
            ADD_FAILURE() << "no exception for " << b.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), b.message) << b.text;
        }
    }
}

TEST(StringTrim, WhiteSpaceAndNulBytes)
{
    // The explicit length of 7 keeps the NUL bytes, at which a plain C string would end. NULs and
    // white space are removed in any mixture from both ends.
    std::string text = std::string(" \t\0x\0\n ", 7);
    EXPECT_EQ(String::trim(text), "x");
    std::string blank = " \r\n \n";
    EXPECT_EQ(String::trim(blank), "");
    std::string left = "  a b  ";
    EXPECT_EQ(String::ltrim(left), "a b  ");
    std::string right = "  a b  ";
    EXPECT_EQ(String::rtrim(right), "  a b");
    // The result is a reference to the argument itself.
    std::string same = " y ";
    EXPECT_EQ(&String::trim(same), &same);
}

TEST(StringInteger, ToIntegerByBase)
{
    struct Case {
        const char* text;
        int base;
        int64_t value;
    };
    // Reading stops at the first character that doesn't fit, so "12abc" gives 12, and numbers out
    // of range stop at the nearest limit. Base 0 goes by the prefix: "017" is 1 * 8 + 7 = 15, but
    // only a small "0x" means hexadecimal, so "0X1F" gives 0. Base 2 is read as decimal, hence
    // 101.
    const Case cases[] = {
        {"0x1f", 0, 31},
        {"017", 0, 15},
        {"0X1F", 0, 0},
        {"0", 0, 0},
        {"42", 0, 42},
        {"12abc", 10, 12},
        {"abc", 10, 0},
        {"", 10, 0},
        {"ff", 16, 255},
        {"0x1f", 16, 31},
        {"0X1F", 16, 31},
        {"101", 2, 101},
        {"z", 36, 0},
        {"777", 8, 511},
        {"  -12", 10, -12},
        {"+7", 10, 7},
        {"9223372036854775807", 10, std::numeric_limits<int64_t>::max()},
        {"99999999999999999999", 10, std::numeric_limits<int64_t>::max()},
        {"-99999999999999999999", 10, std::numeric_limits<int64_t>::min()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(String::toInteger(c.text, c.base), c.value) << c.text << " base " << c.base;
}

// A text is a number only when the whole of it is one of its base.
TEST(StringInteger, ReadIntegerTakesOnlyAWholeNumberOfItsBase)
{
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    constexpr int64_t min = std::numeric_limits<int64_t>::min();
    struct Case {
        const char* text;
        int base;
        // nullopt keeps "not a number" apart from a real 0, which the result of toInteger cannot
        // do.
        std::optional<int64_t> value;
    };
    // White space around the number is allowed, anything else left over is not. Out of range means
    // no value instead of the nearest limit. The smallest value has to be read with its sign,
    // since 9223372036854775808 alone is one more than the maximum.
    const Case cases[] = {
        {"42", 10, 42},
        {" 42\t", 10, 42},
        {"+7", 10, 7},
        {"-12", 10, -12},
        {"010", 10, 10},
        {"09", 10, 9},
        {"12abc", 10, std::nullopt},
        {"1 2", 10, std::nullopt},
        {"1.5", 10, std::nullopt},
        {"0x10", 10, std::nullopt},
        {"", 10, std::nullopt},
        {"  ", 10, std::nullopt},
        {"-", 10, std::nullopt},
        {"--1", 10, std::nullopt},
        {"9223372036854775807", 10, max},
        {"-9223372036854775808", 10, min},
        {"9223372036854775808", 10, std::nullopt},
        {"99999999999999999999", 10, std::nullopt},
        // Base 0: "0x" hexadecimal, another leading 0 octal digits only.
        {"0x1f", 0, 31},
        {"0X1F", 0, std::nullopt},
        {"0x", 0, std::nullopt},
        {"017", 0, 15},
        {"010", 0, 8},
        {"09", 0, std::nullopt},
        {"019", 0, std::nullopt},
        {"0", 0, 0},
        {"42", 0, 42},
        {"-010", 0, -8},
        {"0x1g", 0, std::nullopt},
        // Base 16 with or without its prefix; base 8.
        {"ff", 16, 255},
        {"0X1F", 16, 31},
        {"1g", 16, std::nullopt},
        {"777", 8, 511},
        {"78", 8, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(String::readInteger(c.text, c.base), c.value) << '"' << c.text << "\" base " << c.base;
}

TEST(StringInteger, FromIntegerPaddingAndBase)
{
    struct Case {
        int64_t value;
        int base;
        int width;
        char fill;
        const char* text;
    };
    // The width is a minimum, so 123 is not cut to one place. The fill goes before the sign,
    // giving "00-5". In base 16 a negative value appears as its 64-bit two's complement, so -1
    // becomes sixteen f's. Base 8 writes decimal, so 8 stays "8".
    const Case cases[] = {
        {255, 16, 4, '0', "00ff"},
        {-5, 10, 4, '0', "00-5"},
        {-1, 16, 1, '0', "ffffffffffffffff"},
        {8, 8, 1, '0', "8"},
        {123, 10, 1, '0', "123"},
        {7, 10, 3, ' ', "  7"},
        {0, 10, 0, '0', "0"},
        {std::numeric_limits<int64_t>::min(), 10, 1, '0', "-9223372036854775808"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(String::fromInteger(c.value, c.base, c.width, c.fill), c.text) << c.value;
}

TEST(StringDouble, StreamConversions)
{
    struct Case {
        double value;
        const char* text;
    };
    // Six significant digits are kept, as by a stream's default, so 3.14159265 comes out as
    // 3.14159 and does not survive a round trip.
    const Case cases[] = {
        {2.5, "2.5"}, {100.0, "100"}, {0.1, "0.1"}, {1e10, "1e+10"}, {3.14159265, "3.14159"}, {-0.5, "-0.5"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(String::fromDouble(c.value), c.text);
    // Leading white space is skipped and reading ends at the x; a text with no number at its start
    // gives 0.
    EXPECT_DOUBLE_EQ(String::toDouble(" 1e3x"), 1000.0);
    EXPECT_DOUBLE_EQ(String::toDouble("-2.25"), -2.25);
    EXPECT_DOUBLE_EQ(String::toDouble("abc"), 0.0);
    EXPECT_DOUBLE_EQ(String::toDouble(""), 0.0);
}

// An excerpt keeps a short text whole; a longer one is cut at a character
// boundary at or before the bound, the cut marked with the bytes left out.
TEST(StringExcerpt, BoundedAtACharacterBoundaryWithTheCutMarked)
{
    // The UTF-8 ellipsis, a space and an opening bracket. The bytes are spelled out because the
    // tests count in bytes.
    const std::string more = "\xE2\x80\xA6 (";
    struct Case {
        const char* name;
        std::string text;
        size_t most;
        std::string expected;
    };
    // The bound covers only the text kept; the mark comes on top of it. With "é" at bytes 9 and 10
    // and a bound of 10, the cut falls back to 9, and of the 12 bytes 3 are left out. In the row
    // of stray bytes the search gives up at 10 - 3 = 7, leaving out 13 of 20.
    const Case cases[] = {
        {"empty", "", 10, ""},
        {"short ASCII", "abc", 10, "abc"},
        {"exactly the bound", "0123456789", 10, "0123456789"},
        {"one byte over", "0123456789X", 10, "0123456789" + more + "1 more bytes)"},
        {"two-byte character across the cut", std::string(9, 'a') + "\xC3\xA9" + "b", 10,
         std::string(9, 'a') + more + "3 more bytes)"},
        {"two-byte character ending at the cut", std::string(8, 'a') + "\xC3\xA9" + "z", 10,
         std::string(8, 'a') + "\xC3\xA9" + more + "1 more bytes)"},
        {"four-byte character across the cut", std::string(8, 'a') + "\xF0\x9F\x98\x80" + "z", 10,
         std::string(8, 'a') + more + "5 more bytes)"},
        {"three-byte character across the cut", std::string(9, 'a') + "\xE2\x82\xAC", 10,
         std::string(9, 'a') + more + "3 more bytes)"},
        // Stray continuation bytes: the search back stops after three.
        {"no character boundary", std::string(20, '\x80'), 10, std::string(7, '\x80') + more + "13 more bytes)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(String::excerpt(c.text, c.most), c.expected) << c.name;

    const std::string mebibyte(1u << 20, 'x');
    const std::string cut = String::excerpt(mebibyte);
    EXPECT_EQ(cut, std::string(String::ExcerptBytes, 'x') + more +
                       std::to_string(mebibyte.size() - String::ExcerptBytes) + " more bytes)");
    // Without a second argument the bound is ExcerptBytes, and a text of exactly that size stays
    // whole and unmarked.
    EXPECT_EQ(String::excerpt(std::string(String::ExcerptBytes, 'y')), std::string(String::ExcerptBytes, 'y'));
}

} // namespace
