// ATR decoding checked against pcsc-tools' ATR parser (ATR_analysis, with
// the list it ships; it is kept from fetching a newer one).
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "ATR.h"
#include "LogCapture.h"
#include "Mosquitto.h"  // runCommand
#include "String.h"
#include "TempDir.h"

using NFC::ATR;

namespace {

// Turns a spaced dump such as "3B 02 14 50" into four bytes. The text is taken by value because
// the spaces are erased in place before fromHex reads it.
std::vector<uint8_t> bytesOf(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return String::fromHex(text);
}

// What the parser found, as values.
struct Parsed {
    std::map<std::string, int> interface;  // "TA1" -> byte
    // Stays -1 when the tool printed no K line, which the test takes as no output at all; 0 is a
    // real count.
    int k = -1;
    std::vector<uint8_t> historical;
    int fi = 0, di = 0, cycles = 0, bps = 0;
    double fmax = 0;
    int tck = -1;
};

// Runs ATR_analysis in a folder of its own and picks the values out of its text output. The
// constructor fills the folder that analyse relies on, and the folder lives as long as the object.
class Analyser {
public:
    Analyser()
    {
        // A fresh copy of the bundled list in the cache folder: the tool
        // then never tries to download one; wget and curl are stubbed too.
        testsupport::runCommand("cp /usr/share/pcsc/smartcard_list.txt " + m_dir.path() + "/ && mkdir " +
                                m_dir.file("bin"));
        for (const char* tool : {"wget", "curl"})
            m_dir.write(std::string("bin/") + tool, "#!/bin/sh\nexit 1\n");
        // The shell passes over files without the execute bit and would go on to the real tools in
        // /usr/bin.
        testsupport::runCommand("chmod +x " + m_dir.file("bin") + "/*");
    }

    Parsed analyse(const std::string& atr) const
    {
        // HOME and the cache variable point at the copied list, and the stub folder stands first
        // in PATH so the stubs win. sed strips the color escapes, since they would keep the
        // patterns anchored with ^ from matching.
        const std::string out = testsupport::runCommand("XDG_CACHE_HOME=" + m_dir.path() + " HOME=" + m_dir.path() +
                                                        " PATH=" + m_dir.file("bin") + ":/usr/bin:/bin ATR_analysis '" +
                                                        atr + "' 2>&1 | sed 's/\\x1b\\[[0-9;]*m//g'");
        Parsed p;
        std::smatch m;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            // A line "  TA(1) = 18" gives the letter A, level 1 and hex 18, stored as
            // interface["TA1"] = 24.
            if (std::regex_search(line, m, std::regex(R"(^  T([ABCD])\((\d)\) = ([0-9A-F]{2}))")))
                p.interface[m[1].str().insert(0, 1, 'T').append(m[2].str())] = std::stoi(m[3], nullptr, 16);
            if (std::regex_search(line, m, std::regex(R"(K: (\d+))")))
                p.k = std::stoi(m[1]);
            if (std::regex_search(line, m, std::regex(R"(^\+ Historical bytes: ([0-9A-F ]*))")))
                p.historical = bytesOf(m[1]);
            // Without such a line fi stays 0, and the test then skips the speed comparison.
            if (std::regex_search(line, m, std::regex(R"(Fi=(\d+), Di=(\d+), (\d+) cycles/ETU)"))) {
                p.fi = std::stoi(m[1]);
                p.di = std::stoi(m[2]);
                p.cycles = std::stoi(m[3]);
            }
            if (std::regex_search(line, m, std::regex(R"(fMax for Fi = ([\d.]+) MHz => (\d+) bits/s)"))) {
                p.fmax = std::stod(m[1]);
                p.bps = std::stoi(m[2]);
            }
            if (std::regex_search(line, m, std::regex(R"(^\+ TCK = ([0-9A-F]{2}) \(correct)")))
                p.tck = std::stoi(m[1], nullptr, 16);
        }
        return p;
    }

private:
    testsupport::TempDir m_dir;
};

// Runs print() and returns its log lines from the [NFC::ATR] tag on, so whatever the log puts
// before the tag does not count. Lines without the tag are dropped.
std::vector<std::string> printed(const ATR& atr)
{
    testsupport::LogCapture capture;
    atr.print();
    std::vector<std::string> lines;
    for (const auto& line : capture.messages()) {
        const size_t at = line.find("[NFC::ATR]");
        if (at != std::string::npos)
            lines.push_back(line.substr(at));
    }
    return lines;
}

// 28 bytes: T0 is DF, so TA1, TC1 and TD1 follow (D is 1101, no TB1) and K is 15, the length of
// "MIFARE Plus SAM"; the last byte, 3B, is TCK.
const std::string SAM_ATR = "3B DF 18 FF 81 F1 FE 43 00 3F 03 83 4D 49 46 41 52 45 20 50 6C 75 73 20 53 41 4D 3B";

} // namespace

TEST(OrsineATR, AgreesWithPcscToolsOnListedAtrs)
{
    const Analyser analyser;
    const char* atrs[] = {
        "3B 02 14 50",                                                        // no interface characters
        "3F 65 25 00 2C 09 69 90 00",                                         // TB1, TC1, inverse
        "3B 88 80 01 00 00 00 00 33 81 81 00 3A",                            // T=0 then T=1
        "3B 9F 96 80 1F C7 80 31 E0 73 FE 21 1B 63 F0 00 00 83 01 90 00 36", // TA1 96, T=15
        "3B F8 13 00 00 81 31 FE 15 59 75 62 69 6B 65 79 34 D4",             // TA1 13, T=1
        "3B DA 18 FF 81 B1 FE 75 1F 03 00 31 C5 73 C0 01 40 00 90 00 0C",    // four levels
        SAM_ATR.c_str(),
    };
    for (const char* text : atrs) {
        SCOPED_TRACE(text);
        const Parsed expected = analyser.analyse(text);
        // Without this a missing tool would show up as a row of puzzling mismatches against the
        // defaults of Parsed.
        ASSERT_GE(expected.k, 0) << "the parser gave nothing";
        const std::vector<uint8_t> bytes = bytesOf(text);
        const ATR atr(bytes);
        ASSERT_TRUE(atr.valid());

        std::map<std::string, int> interface;
        // Flattens the four level-to-byte maps into the parser's naming, so TA at level 1 becomes
        // "TA1" and one comparison covers missing, extra and wrong characters.
        for (const auto& [letter, characters] : {std::pair{"TA", &atr.TA}, {"TB", &atr.TB}, {"TC", &atr.TC}, {"TD", &atr.TD}})
            for (const auto& [level, value] : *characters)
                interface[std::string(letter).append(std::to_string(level))] = value;
        EXPECT_EQ(interface, expected.interface);
        EXPECT_EQ(atr.T0 & 0x0F, expected.k);
        EXPECT_EQ(std::vector<uint8_t>(atr.historical.begin(), atr.historical.end()), expected.historical);

        // The whole ATR comes back, TCK included exactly when the parser saw one.
        const std::vector<uint8_t> encoded = atr.encode();
        EXPECT_EQ(encoded, bytes);
        // With no TCK both sides are -1; otherwise the last encoded byte must be the parser's TCK.
        EXPECT_EQ(expected.tck >= 0 ? int(encoded.back()) : -1, expected.tck);

        if (expected.fi) {
            const auto lines = printed(atr);
            const auto ta1 = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.find("TA1") != l.npos; });
            ASSERT_NE(ta1, lines.end());
            std::smatch m;
            ASSERT_TRUE(std::regex_search(*ta1, m, std::regex(R"(Fi=(-?\d+), Di=(-?\d+), (\d+) cycles/ETU, (\d+) bps at fMax=([\d.]+)MHz)")));
            EXPECT_EQ(std::stoi(m[1]), expected.fi);
            EXPECT_EQ(std::stoi(m[2]), expected.di);
            EXPECT_EQ(std::stoi(m[3]), expected.cycles);
            EXPECT_EQ(std::stoi(m[4]), expected.bps);
            // Compared as numbers, since the two programs may write a different count of decimals.
            EXPECT_DOUBLE_EQ(std::stod(m[5]), expected.fmax);
        }
    }
}

TEST(OrsineATR, SamAtrIsDecodedAndPrinted)
{
    const ATR atr(bytesOf(SAM_ATR));
    ASSERT_TRUE(atr.valid());
    EXPECT_EQ(atr.TS, 0x3B);
    EXPECT_EQ(atr.T0, 0xDF);
    EXPECT_EQ(atr.TA, (std::map<int, uint8_t>{{1, 0x18}, {3, 0xFE}, {4, 0x03}}));
    EXPECT_EQ(atr.TB, (std::map<int, uint8_t>{{3, 0x43}, {4, 0x83}}));
    EXPECT_EQ(atr.TC, (std::map<int, uint8_t>{{1, 0xFF}, {3, 0x00}}));
    // TD1 81 announces TD2 alone, so level 2 has no other characters; TD2 F1 announces all four of
    // level 3; TD3 3F announces TA4 and TB4 and ends the chain.
    EXPECT_EQ(atr.TD, (std::map<int, uint8_t>{{1, 0x81}, {2, 0xF1}, {3, 0x3F}}));
    EXPECT_EQ(atr.historical, "MIFARE Plus SAM");
    EXPECT_EQ(atr.encode().size(), 28u);

    const std::string separator = "[NFC::ATR] ---------------------------------------------------------------------";
    // Lines go level by level, TA to TD within a level. For TA1 18 the figures are 372 / 12 = 31
    // cycles per ETU and 5,000,000 / 31 = 161290 bps. The space that ends the TA4 line is part of
    // the text.
    EXPECT_EQ(printed(atr), (std::vector<std::string>{
                                separator,
                                "[NFC::ATR] ANSWER-TO-RESET",
                                separator,
                                "[NFC::ATR] TS   = 0x3B : Direct convention",
                                "[NFC::ATR] T0   = 0xDF : Y(1): D, K: 15",
                                "[NFC::ATR] TA1  = 0x18 : Fi=372, Di=12, 31 cycles/ETU, 161290 bps at fMax=5.00MHz",
                                "[NFC::ATR] TC1  = 0xFF : Extra guard time: 255 (special value)",
                                "[NFC::ATR] TD1  = 0x81 : Y(i+1) : 0x08, Protocol T=1",
                                "[NFC::ATR] TD2  = 0xF1 : Y(i+1) : 0x0F, Protocol T=1",
                                "[NFC::ATR] TA3  = 0xFE : IFSC: 254",
                                "[NFC::ATR] TB3  = 0x43 : Block Waiting Integer: 4 - Character Waiting Integer: 3",
                                "[NFC::ATR] TC3  = 0x00 : Error detection code: LRC",
                                "[NFC::ATR] TD3  = 0x3F : Y(i+1) : 0x03, Protocol T=15",
                                "[NFC::ATR] TA4  = 0x03 : Clock stop: not supported - Class accepted by the card: (3G) A 5V B 3V ",
                                "[NFC::ATR] TB4  = 0x83 : RFU",
                                "[NFC::ATR] Historical  : MIFARE Plus SAM",
                                "[NFC::ATR] Raw         : " + String::toHex(bytesOf(SAM_ATR)),
                                separator,
                            }));
}

TEST(OrsineATR, MeaningsOfSingleCharacters)
{
    // The protocol can change the meaning: TB3 under T=15 tells of eUICC, under T=0 it is
    // undocumented. Rates are cut, not rounded: 5,000,000 / 372 is 13440.86 and prints 13440. In
    // TB1 25 the low five bits give 5 volts and the next two, 01, the 50 milliamperes.
    struct {
        char name;
        int level, protocol;
        uint8_t value;
        const char* text;
    } cases[] = {
        {'A', 1, 0, 0x7F, "Fi=-1, Di=-1, INVALID VALUE"},
        {'A', 1, 0, 0x11, "Fi=372, Di=1, 372 cycles/ETU, 13440 bps at fMax=5.00MHz"},
        {'A', 2, 0, 0x91, "Protocol to be used in spec mode: T=1 - Unable to change - implicity defined"},
        {'A', 3, 15, 0xC7, "Clock stop: no preference - Class accepted by the card: (3G) A 5V B 3V C 1.8V "},
        {'B', 1, 0, 0x00, "VPP is not electrically connected"},
        {'B', 1, 0, 0x25, "Programming Param P: 5 Volts, I: 50 milliAmperes"},
        {'B', 2, 0, 0x32, "Programming param PI2 (PI1 should be ignored): 50 (dV)"},
        {'B', 3, 15, 0x82, "eUICC-related functions supported"},
        {'B', 3, 0, 0x12, "Undocumented"},
        {'C', 1, 0, 0xFF, "Extra guard time: 255 (special value)"},
        {'C', 2, 0, 0x0A, "Work waiting time: 960 x 10 x (Fi/F)"},
        {'C', 3, 1, 0x01, "Error detection code: CRC"},
        {'C', 3, 1, 0x02, "Error detection code: RFU"},
        {'D', 1, 0, 0x0F, "Y(i+1) : 0x00, Protocol T=15 (INVALID VALUE for TD1)"},
        {'D', 2, 0, 0x0F, "Y(i+1) : 0x00, Protocol T=15"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NFC::describeInterfaceByte(c.name, c.level, c.protocol, c.value), c.text);
}

TEST(OrsineATR, ShortAndTruncatedAtrs)
{
    // One byte holds no T0, and then not even TS is stored.
    ATR one(std::vector<uint8_t>{0x3B});
    EXPECT_FALSE(one.valid());
    EXPECT_EQ(one.TS, 0);
    EXPECT_EQ(one.T0, 0);

    // Five historical bytes announced, three present.
    const ATR shortHistory(bytesOf("3B 05 01 02 03"));
    EXPECT_FALSE(shortHistory.valid());
    // TA1 and TB1 announced, one byte present: what came before stays.
    const ATR truncated(bytesOf("3B 30 11"));
    EXPECT_FALSE(truncated.valid());
    // The 11 would be TA1, but a level that is cut short is not stored in part.
    EXPECT_TRUE(truncated.TA.empty());

    // T=0 alone: no TCK.
    const ATR t0(bytesOf("3B 81 00 55"));
    // TD1 is 00: T=0 and no further level. 55 is the one historical byte, not a check byte.
    ASSERT_TRUE(t0.valid());
    EXPECT_EQ(t0.encode(), bytesOf("3B 81 00 55"));
    EXPECT_EQ(ATR::checksum(bytesOf("81 80 55")), 0x81 ^ 0x80 ^ 0x55);
}

TEST(OrsineATR, EveryDecodedLevelIsWrittenBack)
{
    // TD1..TD5 each announce the next level; the last TD names T=1, so the
    // bytes end with TCK. Decoding then encoding gives the same bytes.
    struct Case {
        const char* name;
        std::vector<uint8_t> body;  // from T0 up to the historical bytes
    };
    // In the first case T0 82 means TD1 and two historical bytes; four 80s lead on to TD5, 11,
    // which names T=1 and announces TA6, 01; 41 42 are the historical bytes. The last case has
    // twelve TDs, no historical bytes and 01 as TD12.
    const Case cases[] = {
        {"five levels", bytesOf("82 80 80 80 80 11 01 41 42")},
        {"six levels, every character", bytesOf("F1 11 22 33 F1 44 55 66 F1 77 88 99 F1 AA BB CC F1 01 02 03 F1 04 05 06 01 48")},
        {"twelve levels", bytesOf("80 80 80 80 80 80 80 80 80 80 80 80 01")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes(c.body.size() + 1, 0x3B);
        std::copy(c.body.begin(), c.body.end(), bytes.begin() + 1);
        // Decoded before TCK is appended, so the TCK in the output of encode() cannot be copied
        // from the input.
        const ATR atr(bytes);
        ASSERT_TRUE(atr.valid());
        // TCK covers T0 up to the last historical byte; TS is left out.
        bytes.push_back(ATR::checksum(std::vector<uint8_t>(bytes.begin() + 1, bytes.end())));
        EXPECT_EQ(atr.encode(), bytes);
        // Decoding what was written gives the same characters back.
        const ATR again(atr.encode());
        EXPECT_EQ(again.TD, atr.TD);
        EXPECT_EQ(again.TA, atr.TA);
        EXPECT_EQ(again.historical, atr.historical);
    }
}
