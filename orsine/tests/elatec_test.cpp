// Orsine's further Elatec reader calls against the simulated reader, in
// each of the reader's framings: the function code and parameter bytes each
// call sends, and how each reply is judged and read.
#include <gtest/gtest.h>

#include "Elatec/elatec.h"
#include "PtyPair.h"
#include "elatec/ElatecReader.h"

using Bytes = std::vector<uint8_t>;
using sim::ElatecReader;

namespace {

constexpr uint8_t S = 0xEE;  // what an output holds before the call
// The form le32 gives 0xEEEEEEEE, so a 32-bit output that a failed call left alone compares equal
// to it; masksOut yields it twice, once for each mask.
const Bytes S4 = {S, S, S, S};

// Splits a value into four bytes, low byte first: 300 (0x012C) becomes 2C 01 00 00. The rows use
// it for expected parameters and replies, and the wrappers below use it to turn 32-bit outputs
// into comparable bytes.
Bytes le32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// The first operand is taken by value, so constants such as KEY and DATA can start a sequence
// without being changed themselves.
Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A call with its output turned into bytes (empty when it has none).
using Call = std::function<bool(Elatec&, Bytes& out)>;

// Wraps a call that has no output. Clearing the buffer makes such a call compare equal to the
// empty output and untouched columns, whether it succeeds or fails.
template <typename F>
Call none(F f)
{
    return [f](Elatec& e, Bytes& out) {
        out.clear();
        return f(e);
    };
}
// The byte is copied out whatever the call returned. A failed call that still wrote to its output
// therefore shows up as something other than {S}.
template <typename F>
Call byteOut(F f)
{
    return [f](Elatec& e, Bytes& out) {
        uint8_t v = S;
        const bool r = f(e, v);
        out = {v};
        return r;
    };
}
// T is given explicitly because some calls read a signed value and others an unsigned one. The
// preset and the result are both compared by their bits, so a signed 100 comes out as 64 00 00 00
// and an unwritten value as S4.
template <typename T, typename F>
Call u32Out(F f)
{
    return [f](Elatec& e, Bytes& out) {
        T v = T(0xEEEEEEEE);
        const bool r = f(e, v);
        out = le32(uint32_t(v));
        return r;
    };
}
// Passes the vector itself to the call, preset to one marker byte. The Crypto_encrypt and
// Crypto_decrypt rows overwrite that preset with DATA, because those calls take their input and
// return their result in the same vector; their untouched column is therefore DATA and not {S}.
template <typename F>
Call bytesOut(F f)
{
    return [f](Elatec& e, Bytes& out) {
        out = {S};
        return f(e, out);
    };
}
// Joins the two masks with the low one first. The rows use different values for each half, such as
// 0x11 and 0x22, so swapped masks would fail the comparison.
template <typename F>
Call masksOut(F f)
{
    return [f](Elatec& e, Bytes& out) {
        uint32_t low = 0xEEEEEEEE, high = 0xEEEEEEEE;
        const bool r = f(e, low, high);
        out = cat(le32(low), le32(high));
        return r;
    };
}

// One call with everything needed to judge it. The test runs the call against reply, then against
// a reader error, and then, if refused is not empty, against that reply as well. Reply and refused
// are written without the leading status byte 0, which the test puts in front.
struct Row {
    const char* name;
    // Used twice: the simulated reader's handler is registered under this code, and the call
    // logged by the reader must carry it.
    uint16_t function;
    Call call;
    Bytes parameters;  // expected on the line
    Bytes reply;       // after the reader's status byte
    Bytes output;      // expected output on success
    // What the wrapper's preset looks like when the call wrote nothing: {} for none, {S} for
    // byteOut and bytesOut, S4 for u32Out, and S4 twice for masksOut.
    Bytes untouched;   // the output after a failed call
    Bytes refused;     // a reply the call must refuse (none: only a reader error)
};

const Bytes KEY = {1, 2, 3, 4, 5, 6};
// Four different bytes, so a reordered or shifted block cannot pass as the right one.
const Bytes DATA = {0xA1, 0xA2, 0xA3, 0xA4};

// Builds the table. Multi-byte numbers are chosen to show their order on the line: blinkLED's 500
// is 0x01F4 and travels as F4 01, its 250 as FA 00. Where a reply starts with a result byte, the
// expected output leaves it out: readDataBlock gets 1 A1 A2 A3 A4 and must return A1 A2 A3 A4.
// Variable-length arguments are preceded by their length, as in setParameters, where two bytes are
// sent as 2 41 01.
std::vector<Row> rows()
{
    // The accepted signature reply carries these 32 bytes after its result byte. The refused one
    // carries 31, so that row checks the length and not the result.
    const Bytes sig(32, 0x5A);
    return {
        {"DiagLEDOn", 0x0408, none([](Elatec& e) { return e.DiagLEDOn(); }), {}, {}, {}, {}, {}},
        {"DiagLEDOff", 0x0409, none([](Elatec& e) { return e.DiagLEDOff(); }), {}, {}, {}, {}, {}},
        {"DiagLEDToggle", 0x040A, none([](Elatec& e) { return e.DiagLEDToggle(); }), {}, {}, {}, {}, {}},
        {"DiagLEDIsOn", 0x040B, byteOut([](Elatec& e, uint8_t& v) { return e.DiagLEDIsOn(v); }), {}, {1}, {1}, {S}, {}},
        {"turnOnLED", 0x0411, none([](Elatec& e) { return e.turnOnLED(3); }), {3}, {}, {}, {}, {}},
        {"blinkLED", 0x0412, none([](Elatec& e) { return e.blinkLED(1, 500, 250); }), {0x01, 0xF4, 0x01, 0xFA, 0x00}, {}, {}, {}, {}},
        {"getDeviceType", 0x0006, byteOut([](Elatec& e, uint8_t& v) { return e.getDeviceType(v); }), {}, {9}, {9}, {S}, {}},
        {"sleep", 0x0007, none([](Elatec& e) { return e.sleep(1000); }), {0xE8, 0x03, 0, 0, 1, 0, 0, 0}, {}, {}, {}, {}},
        {"setParameters", 0x0009, none([](Elatec& e) { return e.setParameters({0x41, 0x01}); }), {2, 0x41, 0x01}, {1}, {}, {}, {2}},
        {"getLastError", 0x000A, bytesOut([](Elatec& e, Bytes& v) { return e.getLastError(v); }), {}, {1, 2, 3, 4, 5}, {1, 2, 3, 4}, {S}, {1, 2, 3}},
        {"rng", 0x0101, byteOut([](Elatec& e, uint8_t& v) { return e.rng(v); }), {0x30}, {0x77}, {0x77}, {S}, {}},
        {"GPIOConfigureOutputs", 0x0400, none([](Elatec& e) { return e.GPIOConfigureOutputs(0x0F, 1, 2); }), {0x0F, 1, 2}, {}, {}, {}, {}},
        {"GPIOConfigureInputs", 0x0401, none([](Elatec& e) { return e.GPIOConfigureInputs(0xF0, 2); }), {0xF0, 2}, {}, {}, {}, {}},
        {"GPIOSetBits", 0x0402, none([](Elatec& e) { return e.GPIOSetBits(1); }), {1}, {}, {}, {}, {}},
        {"GPIOClearBits", 0x0403, none([](Elatec& e) { return e.GPIOClearBits(2); }), {2}, {}, {}, {}, {}},
        {"GPIOToggleBits", 0x0404, none([](Elatec& e) { return e.GPIOToggleBits(4); }), {4}, {}, {}, {}, {}},
        {"GPIOBlinkBits", 0x0405, none([](Elatec& e) { return e.GPIOBlinkBits(8, 100, 300); }), {8, 100, 0, 0x2C, 0x01}, {}, {}, {}, {}},
        {"GPIOTestBit", 0x0406, byteOut([](Elatec& e, uint8_t& v) { return e.GPIOTestBit(3, v); }), {3}, {1}, {1}, {S}, {}},
        {"getTagTypes", 0x0503, masksOut([](Elatec& e, uint32_t& l, uint32_t& h) { return e.getTagTypes(l, h); }), {},
         cat(le32(0x11), le32(0x22)), cat(le32(0x11), le32(0x22)), cat(S4, S4), {}},
        {"getSupportedTagTypes", 0x0504, masksOut([](Elatec& e, uint32_t& l, uint32_t& h) { return e.getSupportedTagTypes(l, h); }), {},
         cat(le32(0x33), le32(0x44)), cat(le32(0x33), le32(0x44)), cat(S4, S4), {}},
        {"MifareClassic_login", 0x0B00, none([](Elatec& e) { return e.MifareClassic_login(KEY, 0, 4); }), cat(KEY, {0, 4}), {1}, {}, {}, {0}},
        {"MifareClassic_readDataBlock", 0x0B01, bytesOut([](Elatec& e, Bytes& v) { return e.MifareClassic_readDataBlock(4, v); }), {4},
         cat({1}, DATA), DATA, {S}, {0}},
        {"MifareClassic_writeDataBlock", 0x0B02, none([](Elatec& e) { return e.MifareClassic_writeDataBlock(5, DATA); }), cat({5}, DATA), {1}, {}, {}, {0}},
        {"MifareClassic_readValueBlock", 0x0B03, u32Out<int32_t>([](Elatec& e, int32_t& v) { return e.MifareClassic_readValueBlock(6, v); }),
         {6}, {1, 0x64, 0, 0, 0}, le32(100), S4, {0, 0x64, 0, 0, 0}},
        {"MifareClassic_writeValueBlock", 0x0B04, none([](Elatec& e) { return e.MifareClassic_writeValueBlock(6, -2); }),
         cat({6}, le32(0xFFFFFFFE)), {1}, {}, {}, {0}},
        {"MifareClassic_incrementValueBlock", 0x0B05, none([](Elatec& e) { return e.MifareClassic_incrementValueBlock(6, 10); }),
         cat({6}, le32(10)), {1}, {}, {}, {0}},
        {"MifareClassic_decrementValueBlock", 0x0B06, none([](Elatec& e) { return e.MifareClassic_decrementValueBlock(6, 300); }),
         cat({6}, le32(300)), {1}, {}, {}, {0}},
        {"MifareClassic_copyValueBlock", 0x0B07, none([](Elatec& e) { return e.MifareClassic_copyValueBlock(6, 8); }), {6, 8}, {1}, {}, {}, {0}},
        {"MifareUltralight_readPage", 0x0C00, bytesOut([](Elatec& e, Bytes& v) { return e.MifareUltralight_readPage(4, v); }), {4},
         cat({1}, DATA), DATA, {S}, {0}},
        {"MifareUltralight_writePage", 0x0C01, none([](Elatec& e) { return e.MifareUltralight_writePage(4, DATA); }), cat({4}, DATA), {1}, {}, {}, {0}},
        {"MifareUltralightC_authenticate", 0x0C02, none([](Elatec& e) { return e.MifareUltralightC_authenticate(KEY); }), KEY, {1}, {}, {}, {0}},
        {"MifareUltralightC_authenticateSAM", 0x0C03, none([](Elatec& e) { return e.MifareUltralightC_authenticateSAM(1, 2, {9, 9}); }),
         {1, 2, 2, 9, 9}, {1}, {}, {}, {0}},
        {"MifareUltralightC_writeKeyFromSAM", 0x0C04, none([](Elatec& e) { return e.MifareUltralightC_writeKeyFromSAM(0, 3, {}); }),
         {0, 3, 0}, {1}, {}, {}, {0}},
        {"MifareUltralightEV1_fastRead", 0x0C05, bytesOut([](Elatec& e, Bytes& v) { return e.MifareUltralightEV1_fastRead(4, 5, v); }),
         {4, 5}, cat({1}, DATA), DATA, {S}, {1}},
        {"MifareUltralightEV1_incrCounter", 0x0C06, none([](Elatec& e) { return e.MifareUltralightEV1_incrCounter(2, 7); }),
         cat({2}, le32(7)), {1, 0}, {}, {}, {1}},
        {"MifareUltralightEV1_readCounter", 0x0C07, u32Out<uint32_t>([](Elatec& e, uint32_t& v) { return e.MifareUltralightEV1_readCounter(2, v); }),
         {2}, {1, 5, 0, 0, 0}, le32(5), S4, {1, 5, 0, 0}},
        {"MifareUltralightEV1_readSignature", 0x0C08, bytesOut([](Elatec& e, Bytes& v) { return e.MifareUltralightEV1_readSignature(v); }),
         {}, cat({1}, sig), sig, {S}, cat({1}, Bytes(31, 0x5A))},
        {"MifareUltralightEV1_getVersion", 0x0C09, bytesOut([](Elatec& e, Bytes& v) { return e.MifareUltralightEV1_getVersion(v); }),
         {}, {1, 0, 4, 3, 1, 1, 0, 0x0B, 3}, {0, 4, 3, 1, 1, 0, 0x0B, 3}, {S}, {1, 0, 4, 3, 1, 1, 0, 0x0B}},
        {"MifareUltralightEV1_pwdAuth", 0x0C0A, none([](Elatec& e) { return e.MifareUltralightEV1_pwdAuth(DATA, {0xAA, 0xBB}); }),
         cat(DATA, {0xAA, 0xBB}), {1}, {}, {}, {0}},
        {"MifareUltralightEV1_checkTearingEvent", 0x0C0B, byteOut([](Elatec& e, uint8_t& v) { return e.MifareUltralightEV1_checkTearingEvent(1, v); }),
         {1}, {1, 0xBD}, {0xBD}, {S}, {1}},
        {"Crypto_init", 0x0E00, none([](Elatec& e) { return e.Crypto_init(2, KEY); }), cat({0, 2, 6}, KEY), {}, {}, {}, {}},
        {"Crypto_encrypt", 0x0E01, bytesOut([](Elatec& e, Bytes& v) { v = DATA; return e.Crypto_encrypt(v); }), cat({0, 4}, DATA),
         {1, 9, 8, 7, 6}, {9, 8, 7, 6}, DATA, {}},
        {"Crypto_decrypt", 0x0E02, bytesOut([](Elatec& e, Bytes& v) { v = DATA; return e.Crypto_decrypt(v); }), cat({0, 4}, DATA),
         {1, 6, 7, 8, 9}, {6, 7, 8, 9}, DATA, {}},
        {"Crypto_resetInitVector", 0x0E03, none([](Elatec& e) { return e.Crypto_resetInitVector(); }), {0}, {}, {}, {}, {}},
        {"ISO7816_getSlotStatus", 0x1000, bytesOut([](Elatec& e, Bytes& v) { return e.ISO7816_getSlotStatus(1, v); }), {0x21},
         {1, 3, 0, 0x11}, {3, 0, 0x11}, {S}, {1, 3, 0}},
    };
}

// The parameter is the framing the simulated reader speaks, so the whole table is run again for
// each one.
class ElatecCalls : public testing::TestWithParam<ElatecReader::Framing> {};

} // namespace

// For each row the simulated reader is given a handler, the call is made through the real Elatec
// class over the pseudo-terminal, and both ends are compared: what the reader logged and what the
// caller got back.
TEST_P(ElatecCalls, EachCallSendsItsParametersAndReadsItsReply)
{
    // Declared first so that it is destroyed last, after the reader and the Elatec object that
    // work on its two sides.
    testsupport::PtyPair pty;
    ElatecReader reader(pty.master(), GetParam());
    Elatec elatec(pty.slavePath());
    // Without a detected framing no row could say anything useful, so the test stops here.
    ASSERT_NE(elatec.mode(), PRS::Undetected);

    const auto table = rows();
    // A row lost from the table would otherwise go unnoticed. Adding or removing a row means
    // changing this number too.
    EXPECT_EQ(table.size(), 45u);
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        // Success: the expected bytes on the line and the output read.
        reader.setHandler(row.function, [&](const Bytes&) { return cat({0x00}, row.reply); });
        // Empties the log so that the count of one below covers this call alone, not the opening
        // of the reader or the failing calls of the row before.
        reader.clearLog();
        Bytes out;
        EXPECT_TRUE(row.call(elatec, out));
        EXPECT_EQ(out, row.output);
        const auto calls = reader.calls();
        // This has to be fatal, because the next lines index the first entry. A call that sent its
        // request twice would also stop here.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].function, row.function);
        EXPECT_EQ(calls[0].parameters, row.parameters);

        // A reader error leaves the output as it was.
        reader.setHandler(row.function, [](const Bytes&) { return Bytes{ElatecReader::ErrorResult}; });
        // The same buffer is used again, but each wrapper presets it anew, so the output of the
        // successful call cannot be mistaken for an untouched one.
        EXPECT_FALSE(row.call(elatec, out));
        EXPECT_EQ(out, row.untouched);

        // So does a reply the call cannot take (too short, result byte 0).
        if (!row.refused.empty()) {
            // The status byte is still 0 here, so the refusal has to come from the call's own
            // check of what follows, such as setParameters getting 2 where it accepts 1.
            reader.setHandler(row.function, [&](const Bytes&) { return cat({0x00}, row.refused); });
            EXPECT_FALSE(row.call(elatec, out));
            EXPECT_EQ(out, row.untouched);
        }
    }
}

// The table is the same for all four framings, since the log holds the function code and
// parameters already freed from their framing.
INSTANTIATE_TEST_SUITE_P(Framings, ElatecCalls,
                         testing::Values(ElatecReader::Framing::Binary, ElatecReader::Framing::BinaryCRC,
                                         ElatecReader::Framing::Ascii, ElatecReader::Framing::AsciiCRC));

// No handler is set for the LED calls here, so the simulated reader's own handling of them is
// used, which sorts a blink and a turn-off into separate lists.
TEST(ElatecCallsSim, BlinkAndTurnOffShareTheirCodeAndShortMasksAreKept)
{
    testsupport::PtyPair pty;
    ElatecReader reader(pty.master(), ElatecReader::Framing::BinaryCRC);
    Elatec elatec(pty.slavePath());
    ASSERT_TRUE(elatec.blinkLED(0x01, 500, 250));
    ASSERT_TRUE(elatec.turnOffLED(0x02));
    const auto blinks = reader.blinks();
    // One entry only: the turn-off that followed was not taken for a blink.
    ASSERT_EQ(blinks.size(), 1u);
    EXPECT_EQ(blinks[0].mask, 0x01);
    EXPECT_EQ(blinks[0].onMs, 500);
    EXPECT_EQ(blinks[0].offMs, 250);
    ASSERT_EQ(reader.ledCalls().size(), 1u);
    EXPECT_EQ(reader.ledCalls()[0].mask, 0x02);

    // Seven bytes are too few for two masks: true, masks unchanged.
    reader.setHandler(0x0503, [](const Bytes&) { return Bytes{0, 1, 2, 3, 4, 5, 6, 7}; });
    // The value 9 does not occur in the reply, so finding it afterwards shows that neither mask
    // was written.
    uint32_t low = 9, high = 9;
    EXPECT_TRUE(elatec.getTagTypes(low, high));
    EXPECT_EQ(low, 9u);
    EXPECT_EQ(high, 9u);
}

// The check value pins the CRC variant. Feeding one byte at a time must give the same result as
// the whole buffer, provided the running value starts at 0xFFFF.
TEST(ElatecCallsCrc, McrfCheckValueAndStepwiseForm)
{
    const Bytes digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(PRS::CRC(digits), 0x6F91);
    uint16_t running = 0xFFFF;
    for (const uint8_t b : digits)
        running = PRS::CRC(running, b);
    EXPECT_EQ(running, 0x6F91);
    EXPECT_EQ(PRS::CRC(digits), PRS::crc16(digits.data(), digits.size()));
}
