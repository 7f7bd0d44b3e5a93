#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

#include "Mosquitto.h"
#include "TempDir.h"
#include "helpers/Helpers.h"

using ulvo::Dovrel::Helpers;

namespace {

// Every code page the printers and the screen are set to.
const uint32_t kCcsids[] = {437, 737, 813, 850, 858, 860, 863, 865, 866,
                            1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258};

// Latin, Greek, Cyrillic, Hebrew, Arabic, Vietnamese, box drawing, symbols,
// and characters that no single-byte page holds (arrows, CJK, an emoji
// outside the basic plane).
const char* const kSample =
    "Abc 123 ~!@#$%^&*()_+{}|:\"<>? äöüß ÀÉÎÕÙ çñ åæø ÅÆØ € £ ¥ ½ ° ± µ ¶ §\n"
    "ΑΒΓΔ αβγδ ωώ Ώ ΐ АБВГД абвгд ёЁ іІ ўЎ щЩ\n"
    "ąćęłńśźż ĄĆĘŁŃŚŹŻ čďěňřšťůž őű ğışİŞ āēīūļņ ėįų ơư ₫ ă đ\n"
    "אבגד שלום العربية سلام ─│┌┐└┘├┤┬┴┼═║╔╗ ░▒▓█ ¤ ¦ ©® ™ † ‡ • … ‰ ‹ ›\n"
    "→ ✓ 漢字 😀 ẞ\n";

std::string hex(const std::string& bytes)
{
    return Helpers::bytesToHex(std::vector<uint8_t>(bytes.begin(), bytes.end()), false);
}

// The bytes an outside converter gives (missing characters as 0x80):
// "python" for Python's codecs, "uconv" for ICU's command-line converter.
std::string oracleBytes(const char* oracle, uint32_t ccsid, const std::string& text)
{
    testsupport::TempDir dir;
    dir.write("text", text);
    const char* source = std::getenv("ULVO_SOURCE_DIR");
    const std::string script = std::string(source ? source : ".") + "/dovrel/tests/codepage_oracle.py";
    int status = -1;
    std::string out = testsupport::runCommand(
        "/usr/bin/python3 '" + script + "' " + oracle + " " + std::to_string(ccsid) + " '" + dir.file("text") + "'", &status);
    EXPECT_EQ(status, 0);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Where IBM's definition of a page lacks a character that the Windows or DOS
// page of the same number has, Python's codec encodes it and the printer
// page does not: the micro sign (IBM maps only the Greek mu to E6 in the DOS
// pages), the euro sign in 813 and 1251, z with caron in 1252.
const std::map<uint32_t, std::string> kIbmLacks = {
    {437, "µ"}, {860, "µ"}, {863, "µ"}, {865, "µ"}, {813, "€"}, {1251, "€"}, {1252, "ž"}};

TEST(CodePage, AgreesWithIcuUconvAndPythonCodecsForEveryPrinterPage)
{
    for (uint32_t ccsid : kCcsids) {
        const std::string ours = hex(Helpers::utf8ToIbmCcsid(kSample, ccsid));
        EXPECT_EQ(ours, oracleBytes("uconv", ccsid, kSample)) << ccsid;

        std::string common = kSample;
        if (auto lacking = kIbmLacks.find(ccsid); lacking != kIbmLacks.end()) {
            EXPECT_EQ(Helpers::utf8ToIbmCcsid(lacking->second, ccsid), "\x80") << ccsid;
            common = Helpers::strReplace(common, lacking->second, "");
        }
        EXPECT_EQ(hex(Helpers::utf8ToIbmCcsid(common, ccsid)), oracleBytes("python", ccsid, common)) << ccsid;
    }
}

TEST(CodePage, AsciiUnchangedAndMissingCharacterIs128)
{
    std::string ascii;
    for (int c = 0x20; c < 0x7F; ++c)
        ascii += char(c);
    ascii += "\r\n\t";
    for (uint32_t ccsid : kCcsids) {
        EXPECT_EQ(Helpers::utf8ToIbmCcsid(ascii, ccsid), ascii) << ccsid;
        // One missing character, one outside the basic plane (two UTF-16 units).
        EXPECT_EQ(Helpers::utf8ToIbmCcsid("a漢b😀c", ccsid), "a\x80" "b\x80" "c") << ccsid;
    }
    EXPECT_EQ(Helpers::utf8ToIbmCcsid("", 437), "");
    EXPECT_EQ(Helpers::utf8ToIbmCcsid("ä€", 858), "\x84\xd5");
    EXPECT_EQ(Helpers::utf8ToIbmCcsid("ä€", 850), "\x84\x80");
}

TEST(CodePage, UnknownCcsidAndOverflowRefused)
{
    try {
        Helpers::utf8ToIbmCcsid("abc", 4711);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("Failed to obtain codepage converter: ", 0), 0u) << text;
        EXPECT_EQ(text.back(), '\n');
    }
    // UTF-8 (1208) needs three bytes for a character of one UTF-16 unit.
    EXPECT_EQ(Helpers::utf8ToIbmCcsid("abc", 1208), "abc");
    try {
        Helpers::utf8ToIbmCcsid("€", 1208);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Failed to convert char set: 15\n");  // buffer overflow
    }
}

TEST(HexHelpers, BytesAndText)
{
    struct Case {
        std::string hex;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"abc", {0x0a, 0xbc}},
        {"", {}},
        {"00FFfe", {0x00, 0xff, 0xfe}},
        {"1g", {0x01}},       // reading stops at the first non-digit
        {"g1zz", {0x00, 0x00}},  // a pair starting with a non-digit gives 0
        {" f", {0x0f}},       // leading blank skipped
    };
    for (const Case& c : cases)
        EXPECT_EQ(Helpers::hexToBytes(c.hex), c.bytes) << c.hex;

    EXPECT_EQ(Helpers::bytesToHex({0x01, 0xab}, true), "01 ab ");
    EXPECT_EQ(Helpers::bytesToHex({0x01, 0xab}, false), "01ab");
    EXPECT_EQ(Helpers::bytesToHex({}, true), "");
    EXPECT_EQ(Helpers::bytesToHex(uint32_t(255)), "000000ff");
    EXPECT_EQ(Helpers::bytesToHex(uint32_t(0xDEADBEEF)), "deadbeef");
}

TEST(TextHelpers, EscapeReplaceCount)
{
    EXPECT_EQ(Helpers::escapeChar("it's 'x'", '\''), "it\\'s \\'x\\'");
    EXPECT_EQ(Helpers::escapeChar("a\\b", '\''), "a\\b");
    // The replacement holds the pattern: one pass, no rescanning.
    EXPECT_EQ(Helpers::strReplace("a.b.c", ".", ".."), "a..b..c");
    EXPECT_EQ(Helpers::strReplace("aaaa", "aa", "b"), "bb");
    EXPECT_EQ(Helpers::strReplace("xyz", "q", "r"), "xyz");
    EXPECT_EQ(Helpers::strReplace("abc", "", "r"), "abc");
    EXPECT_EQ(Helpers::countOccurancesOfString("aaaa", "aa"), 2);
    EXPECT_EQ(Helpers::countOccurancesOfString("aaa", "aa"), 1);
    EXPECT_EQ(Helpers::countOccurancesOfString("abc", "d"), 0);
    EXPECT_EQ(Helpers::countOccurancesOfString("abc", ""), 0);
}

} // namespace
