// The CAPD247's memory-switch block and its settings.
#include <gtest/gtest.h>

#include "Printers/Seiko/CAPD247/Config.h"
#include "helpers/Helpers.h"

using ulvo::Dovrel::Helpers;
using ulvo::Dovrel::Printers::Seiko::CAPD247::Config;

namespace {

// These tests pin how Config turns its settings into the printer's 40-byte block and into JSON,
// and how it reads both back. Hex comparisons cover the whole block, so a change that spills into
// a neighbouring bit shows as well. Two-byte values are stored low byte first, and some flags are
// inverted: a set bit means off. No test shares a Config with another, so their order does not
// matter.
const char* const kDefaultBlock = "fe ff c1 96 e4 50 00 00 00 f4 01 96 00 05 00 2c 01 e8 03 2c 01 88 13 88 13 04 "
                                  "ff ff ff ff ff ff ff ff 80 ff ff ff ff ff ";

// The helper puts a space after each byte, the last one too, which is why kDefaultBlock ends in a
// space.
std::string hex(const Config::Block& block)
{
    return Helpers::bytesToHex(std::vector<uint8_t>(block.begin(), block.end()), true);
}

TEST(Capd247Config, DefaultBlockAndJson)
{
    Config config;
    EXPECT_EQ(hex(config.toBuffer()), kDefaultBlock);
    const nlohmann::json json = config.toJson();
    EXPECT_EQ(json.size(), 20u);
    EXPECT_EQ(json["autocutterEnabled"], true);
    EXPECT_EQ(json["printDensity"], 150);
    EXPECT_EQ(json["charCodeTableNumber"], 128);
    EXPECT_EQ(json["printReverse"], 1);
    EXPECT_TRUE(config.reverse());
}

TEST(Capd247Config, CodePagesAndReverse)
{
    Config config;
    EXPECT_EQ(config.ibmCcsid(), 1253u);
    config.fromJson({{"charCodeTableNumber", 129}});
    EXPECT_EQ(config.ibmCcsid(), 1256u);
    // ibmCcsid() cuts the number to 8 bits, while toBuffer() clips it: the range test below
    // expects 256 to be stored as 255, not 0.
    config.fromJson({{"charCodeTableNumber", 385}});  // low 8 bits: 129
    EXPECT_EQ(config.ibmCcsid(), 1256u);
    config.fromJson({{"charCodeTableNumber", 0}});
    try {
        config.ibmCcsid();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not map selected charCodetable to a known codepage.");
    }
    // A plain non-zero check in reverse() would break this, as 2 must give false.
    for (const auto& [value, reverse] : {std::pair{nlohmann::json(1), true}, {nlohmann::json(0), false},
                                         {nlohmann::json(2), false}, {nlohmann::json(true), true}}) {
        config.fromJson({{"printReverse", value}});
        EXPECT_EQ(config.reverse(), reverse) << value;
    }
}

TEST(Capd247Config, ForcedAutomaticStatus)
{
    Config config;
    config.fromJson({{"automaticStatusEnabled", false}});
    // Bit 0 of byte 4 is inverted: set means automatic status is off. The default 0xE4 has it
    // clear, so on.
    EXPECT_EQ(config.toBuffer()[4] & 0x01, 0x01);
    // Forcing wins over the stored false in both outputs, the block and the JSON.
    config.forceAutoStatus(true);
    EXPECT_EQ(config.toBuffer()[4] & 0x01, 0x00);
    EXPECT_EQ(config.toJson()["automaticStatusEnabled"], true);
}

TEST(Capd247Config, BlockReadBackAndFixedBytesRestored)
{
    Config config;
    Config::Block printer = config.toBuffer();
    // The printer's own values for every field, and noise in the fixed bytes.
    printer[0] = 0xC0 | 0x01 | (2 << 1) | 0x10;  // cutter off, device 2, autoload on, sensor 1, near end on
    printer[1] = 0xE8 | (1 << 1);                // division 0, dots 1, speed 0
    printer[2] = 0xC0 | (17 << 1);               // mark mode on, paper 17
    printer[3] = 0x42;
    printer[4] = 0xE4 | 0x01 | 0x10;             // automatic status off, init performance off
    // Low byte first: 0x34 + 0x12 * 256 = 0x1234. Bytes 9 and 10 work the same way: 0x00 + 0x01 *
    // 256 = 256.
    printer[5] = 0x34, printer[6] = 0x12;
    printer[7] = 0xFF, printer[8] = 0xFF;
    printer[9] = 0x00, printer[10] = 0x01;
    printer[11] = 0x00, printer[20] = 0x77, printer[30] = 0x00, printer[39] = 0x00;
    printer[34] = 129;
    config.fromBuffer(printer);
    const nlohmann::json json = config.toJson();
    EXPECT_EQ(json["autocutterEnabled"], false);
    EXPECT_EQ(json["peripheralDevice"], 2);
    EXPECT_EQ(json["autoloadingEnabled"], true);
    EXPECT_EQ(json["paperNearEndEnabled"], true);
    EXPECT_EQ(json["markModeEnabled"], true);
    EXPECT_EQ(json["thermalPaper"], 17);
    EXPECT_EQ(json["printDensity"], 0x42);
    EXPECT_EQ(json["automaticStatusEnabled"], false);
    EXPECT_EQ(json["initPerformanceEnabled"], false);
    EXPECT_EQ(json["numberOfDots"], 1);
    EXPECT_EQ(json["divisionDriveMethod"], 0);
    EXPECT_EQ(json["autoLoadPaperFeed"], 0x1234);
    EXPECT_EQ(json["markPosCorrection"], 0xFFFF);
    EXPECT_EQ(json["markDetectionMaxFeedLen"], 256);
    EXPECT_EQ(json["charCodeTableNumber"], 129);
    EXPECT_EQ(json["printReverse"], 1);  // not in the block

    Config::Block expected = printer;
    // Four fixed bytes return to their defaults whatever was read; every other byte must survive
    // the round trip.
    expected[11] = 0x96, expected[20] = 0x01, expected[30] = 0xFF, expected[39] = 0xFF;
    EXPECT_EQ(hex(config.toBuffer()), hex(expected));

    Config defaults;
    Config copy;
    copy.fromBuffer(defaults.toBuffer());
    EXPECT_EQ(hex(copy.toBuffer()), kDefaultBlock);
}

TEST(Capd247Config, AnswerNibblesLowFirst)
{
    // Each block byte takes two answer bytes, so 40 need 80. 0x0E then 0x0F gives 0x0E | 0xF0 =
    // 0xFE; the other order would give 0xEF.
    std::vector<uint8_t> answer(80, 0);
    answer[0] = 0x0E, answer[1] = 0x0F, answer[78] = 0x0F, answer[79] = 0x0F;
    answer[2] = 0x1F, answer[3] = 0x1F;  // unmasked: 0x1F | 0xF0 cut to 8 bits
    const Config::Block block = Config::decodeAnswer(answer);
    EXPECT_EQ(block[0], 0xFE);
    EXPECT_EQ(block[1], 0xFF);
    EXPECT_EQ(block[39], 0xFF);
}

// Every numeric key past its range: clipped to the range, and no other byte
// or bit of the block changes.
TEST(Capd247Config, OutOfRangeValuesStayInTheirField)
{
    struct Case {
        const char* key;
        int64_t value;
        int64_t clipped;
    } const cases[] = {
        {"divisionDriveMethod", 2, 1},       {"markSensorType", 7, 1},           {"numberOfDots", 9, 3},
        {"peripheralDevice", 4, 3},          {"printDensity", 300, 255},         {"printSpeed", 3, 1},
        {"thermalPaper", 32, 31},            {"thermalPaper", -1, 0},            {"charCodeTableNumber", 256, 255},
        {"autoLoadPaperFeed", 70000, 65535}, {"markDetectionMaxFeedLen", -5, 0}, {"markPosCorrection", 65536, 65535},
    };
    for (const Case& c : cases) {
        // The reference holds the clipped value, so equal hex proves both the clipping and the
        // untouched neighbours. For example, thermalPaper sits one bit up in byte 2: its largest
        // value gives 31 << 1 = 0x3E, while 32 << 1 = 0x40 would land outside the field.
        Config reference;
        reference.fromJson({{c.key, c.clipped}});
        Config config;
        config.fromJson({{c.key, c.value}});
        EXPECT_EQ(hex(config.toBuffer()), hex(reference.toBuffer())) << c.key << " = " << c.value;
    }
}

} // namespace
