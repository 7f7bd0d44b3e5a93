// The SAM command set: the APDU each operation sends and the checks of its
// answer, against a scripted card and the SAM model's log.
#include <functional>

#include <gtest/gtest.h>

#include "SamRig.h"

using samtest::Bytes;
using samtest::SamRig;
using samtest::ScriptCard;

namespace {

Bytes seq(uint8_t from, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(from + i);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace

TEST(SamCommands, EachOperationSendsItsApdu)
{
    const Bytes uid = {0x11, 0x22, 0x33, 0x44};
    const Bytes token = seq(0xA0, 5);
    struct Case {
        const char* name;
        std::function<uint16_t(HwSam*)> call;
        Bytes reply;
        uint16_t status;
        Bytes command;
    };
    uint8_t out[64];
    uint8_t length8 = 0;
    uint16_t length16 = 0;
    uint8_t* answer = nullptr;
    const Case cases[] = {
        {"ReadVersion", [&](HwSam* s) { return samReadVersion(s, out, &length8); }, cat({seq(0, 31), {0x90, 0x00}}), 0,
         {0x80, 0x60, 0x00, 0x00, 0x00}},
        {"ReadKeyEntry", [&](HwSam* s) { return samReadKeyEntry(s, 7, out, &length8); }, cat({seq(0, 13), {0x90, 0x00}}),
         0, {0x80, 0x64, 0x07, 0x00, 0x00}},
        {"WriteKeyEntry",
         [&](HwSam* s) {
             const Bytes entry = seq(1, 3);
             return samWriteKeyEntry(s, 0, 5, 0xFF, entry.data(), 3);
         },
         {0x90, 0x00}, 0, {0x80, 0xC1, 0x05, 0xFF, 0x03, 1, 2, 3}},
        {"ExportKey",
         [&](HwSam* s) {
             const uint8_t two[2] = {0x0A, 0x0B}, div[3] = {7, 8, 9};
             return samExportKey(s, 0x01, two, div, 3, out, sizeof out, &length16);
         },
         cat({seq(0, 16), {0x90, 0x00}}), 0, {0x80, 0xD6, 0x03, 0x00, 0x05, 0x0A, 0x0B, 7, 8, 9, 0x00}},
        {"MfcKeyCommand",
         [&](HwSam* s) {
             const uint8_t three[3] = {0x12, 0x00, 0x0A};
             return samMfcKeyCommand(s, 0x01, three, nullptr, nullptr, 0, out, &length8);
         },
         cat({seq(0, 6), {0x90, 0x00}}), 0, {0x80, 0xC5, 0x00, 0x00, 0x03, 0x12, 0x00, 0x0A, 0x00}},
        {"MfcKeyCommandWithPrefix",
         [&](HwSam* s) {
             const uint8_t three[3] = {1, 2, 3}, block[4] = {4, 5, 6, 7}, prefix[4] = {8, 9, 10, 11};
             return samMfcKeyCommand(s, 0x02, three, block, prefix, 12, out, &length8);
         },
         {0x90, 0x00}, 0, {0x80, 0xC5, 0x02, 0x00, 0x0C, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x00}},
        {"DesAuthStep1",
         [&](HwSam* s) {
             const Bytes card = seq(0x30, 8), div = {0xD1, 0xD2};
             return samDesAuthStep1(s, 0x01, 4, 0, card.data(), 8, div.data(), 2, out, &length8);
         },
         cat({seq(0, 16), {0x90, 0xAF}}), 0x0271, cat({{0x80, 0x0A, 0x01, 0x00, 0x0C, 4, 0}, seq(0x30, 8), {0xD1, 0xD2, 0x00}})},
        {"DesAuthStep2", [&](HwSam* s) { return samDesAuthStep2(s, seq(0x40, 16).data(), 16); }, {0x90, 0x00}, 0,
         cat({{0x80, 0x0A, 0x00, 0x00, 0x10}, seq(0x40, 16)})},
        {"MfcAuthStep1",
         [&](HwSam* s) { return samMfcAuthStep1(s, 0, uid.data(), 2, 0, 0x0A, 4, token.data(), 0, out); },
         cat({seq(0, 9), {0x90, 0xAF}}), 0x0271, cat({{0x80, 0x1C, 0x00, 0x00, 13}, uid, {2, 0, 0x0A, 4}, token, {0x00}})},
        {"MfcAuthStep1Diversified",
         [&](HwSam* s) { return samMfcAuthStep1(s, 1, uid.data(), 2, 0, 0x0B, 4, token.data(), 9, out); },
         cat({seq(0, 9), {0x90, 0xAF}}), 0x0271,
         cat({{0x80, 0x1C, 0x00, 0x00, 14}, uid, {2, 0, 0x0B, 4}, token, {9, 0x00}})},
        {"MfcAuthStep2", [&](HwSam* s) { return samMfcAuthStep2(s, token.data()); }, {0x90, 0x00}, 0,
         cat({{0x80, 0x1C, 0x00, 0x00, 0x05}, token})},
        {"MfpAuthStep1",
         [&](HwSam* s) {
             const Bytes card = seq(0x50, 16), caps = {0xC1, 0xC2};
             return samMfpAuthStep1(s, 0x00, 6, 1, card.data(), caps.data(), 2, out, &length8);
         },
         cat({seq(0, 32), {0x90, 0xAF}}), 0x0271, cat({{0x80, 0xA3, 0x03, 0x00, 20, 6, 1}, seq(0x50, 16), {0xC1, 0xC2, 0x00}})},
        {"MfpAuthStep2",
         [&](HwSam* s) { return samMfpAuthStep2(s, seq(0x60, 32).data(), 32, out, out + 6); },
         cat({seq(0, 12), {0x90, 0x00}}), 0, cat({{0x80, 0xA3, 0x00, 0x00, 32}, seq(0x60, 32), {0x00}})},
        {"MfpReadProtect",
         [&](HwSam* s) { return samMfpReadProtect(s, 0x05, seq(1, 4).data(), 4, &answer, &length16); },
         cat({seq(0, 8), {0x90, 0xAF}}), 0x0271, {0x80, 0x33, 0x01, 0xAF, 0x04, 1, 2, 3, 4, 0x00}},
        {"MfpWriteProtect",
         [&](HwSam* s) { return samMfpWriteProtect(s, 0x04, seq(1, 3).data(), 3, &answer, &length16); },
         cat({seq(0, 8), {0x90, 0x00}}), 0, {0x80, 0x34, 0x01, 0x00, 0x03, 1, 2, 3, 0x00}},
        {"MfpProximityStep1",
         [&](HwSam* s) { return samMfpProximityStep1(s, seq(1, 3).data(), seq(4, 14).data(), seq(0x70, 2).data(), 2, out); },
         cat({seq(0, 8), {0x90, 0xAF}}), 0x0271, cat({{0x80, 0xFE, 0x01, 0x00, 19}, seq(1, 17), seq(0x70, 2), {0x00}})},
        {"MfpProximityStep2", [&](HwSam* s) { return samMfpProximityStep2(s, seq(1, 8).data()); }, {0x90, 0x00}, 0,
         cat({{0x80, 0xFE, 0x00, 0x00, 0x08}, seq(1, 8)})},
        {"GetRandom", [&](HwSam* s) { return samGetRandom(s, 8, out); }, cat({seq(0, 8), {0x90, 0x00}}), 0,
         {0x80, 0x84, 0x00, 0x00, 0x08}},
        {"MfcEncipher",
         [&](HwSam* s) { return samMfcEncipher(s, 0x01, seq(1, 2).data(), 2, 0x00, &answer, &length16); },
         cat({seq(0, 5), {0x90, 0xAF}}), 0x0271, {0x80, 0xED, 0xAF, 0x00, 0x02, 1, 2, 0x00}},
        {"MfcDecipherWithPrefix",
         [&](HwSam* s) {
             const uint8_t prefix[3] = {0x10, 0x00, 0x00};
             return samMfcDecipher(s, 0x04, seq(1, 5).data(), 5, prefix, &answer, &length16);
         },
         cat({seq(0, 4), {0x90, 0x00}}), 0, {0x80, 0xDD, 0x00, 0x00, 0x08, 0x10, 0x00, 0x00, 1, 2, 3, 4, 5, 0x00}},
    };
    for (const Case& c : cases) {
        ScriptCard card;
        SamRig rig(&card);
        card.answers.push_back(c.reply);
        EXPECT_EQ(c.call(rig.sam()), c.status) << c.name;
        ASSERT_EQ(card.commands.size(), 1u) << c.name;
        EXPECT_EQ(card.commands[0], c.command) << c.name;
    }
}

TEST(SamCommands, AnswerChecks)
{
    uint8_t out[64];
    uint8_t length = 0;
    const Bytes uid = {1, 2, 3, 4}, token = {5, 6, 7, 8, 9};
    {
        // Answered 90 00 where 90 AF was expected: returned as it is, nothing handed out.
        ScriptCard card;
        SamRig rig(&card);
        std::fill(std::begin(out), std::end(out), 0xEE);
        EXPECT_EQ(samMfcAuthStep1(rig.sam(), 0, uid.data(), 1, 0, 0x0A, 4, token.data(), 0, out), 0);
        EXPECT_EQ(out[0], 0xEE);
    }
    {
        ScriptCard card;
        SamRig rig(&card);
        card.answers.push_back(cat({seq(0, 14), {0x90, 0x00}}));
        EXPECT_EQ(samReadKeyEntry(rig.sam(), 0, out, &length), 0x0204);
    }
    {
        ScriptCard card;
        SamRig rig(&card);
        card.answers.push_back(cat({seq(0, 12), {0x90, 0x00}}));
        EXPECT_EQ(samMfpAuthStep2(rig.sam(), seq(0, 16).data(), 16, out, out + 6), 0x020C);
        card.answers.push_back({0x90, 0x00});
        EXPECT_EQ(samMfpAuthStep2(rig.sam(), seq(0, 16).data(), 16, out, out + 6), 0);
    }
    {
        ScriptCard card;
        SamRig rig(&card);
        card.answers.push_back(cat({seq(0, 8), {0x90, 0xAF}}));
        EXPECT_EQ(samMfcAuthStep1(rig.sam(), 0, uid.data(), 1, 0, 0x0A, 4, token.data(), 0, out), 0x020C);
        card.answers.push_back(cat({seq(0, 7), {0x90, 0x00}}));
        EXPECT_EQ(samGetRandom(rig.sam(), 8, out), 0x020C);
        card.answers.push_back(cat({seq(0, 20), {0x90, 0xAF}}));
        EXPECT_EQ(samDesAuthStep1(rig.sam(), 0, 1, 0, seq(0, 8).data(), 8, nullptr, 0, out, &length), 0x020C);
        card.answers.push_back(cat({seq(0, 1), {0x90, 0x00}}));
        EXPECT_EQ(samMfpProximityStep2(rig.sam(), seq(0, 8).data()), 0x020C);
    }
}

TEST(SamCommands, MfcAuthStep1WithAnotherKeyTypeSendsNothing)
{
    ScriptCard card;
    SamRig rig(&card);
    uint8_t out[9];
    const Bytes uid = {1, 2, 3, 4}, token = {5, 6, 7, 8, 9};
    EXPECT_EQ(samMfcAuthStep1(rig.sam(), 0, uid.data(), 1, 0, 0x0C, 4, token.data(), 0, out), 0x0221);
    EXPECT_TRUE(card.commands.empty());
}

TEST(SamCommands, EncipherBuffersUntilTheSendingCall)
{
    SamRig rig;
    rig.model().unlock();
    uint8_t* answer = nullptr;
    uint16_t length = 0;
    const Bytes first = seq(1, 3), second = seq(4, 4);
    EXPECT_EQ(samMfcEncipher(rig.sam(), SAM_FIRST, first.data(), 3, 0, nullptr, nullptr), 0);
    EXPECT_TRUE(rig.model().log().empty());
    EXPECT_EQ(samMfcEncipher(rig.sam(), SAM_LAST, second.data(), 4, 0, &answer, &length), 0x0299);
    ASSERT_EQ(rig.model().log().size(), 1u);
    EXPECT_EQ(rig.model().log()[0], cat({{0x80, 0xED, 0x00, 0x00, 0x07}, seq(1, 7), {0x00}}));
    // The sending call needs somewhere to put the answer.
    EXPECT_EQ(samMfcEncipher(rig.sam(), SAM_WHOLE, first.data(), 3, 0, nullptr, nullptr), 0x0221);
}
